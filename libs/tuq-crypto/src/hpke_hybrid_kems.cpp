// Placeholder until the hybrid KEMs are written: any use stops the process.
#include <cstdio>
#include <cstdlib>

#include "tuq/crypto/hpke.hpp"

namespace tuq::crypto::hpke {

const Kem& xwing_kem() noexcept {
  std::fputs("fatal: X-Wing is not available yet\n", stderr);
  std::abort();
}

const Kem& mlkem1024_p384_kem() noexcept {
  std::fputs("fatal: MLKEM1024-P384 is not available yet\n", stderr);
  std::abort();
}

}  // namespace tuq::crypto::hpke
