#include "vector_state.hpp"

namespace tuq::crypto {

#if defined(__x86_64__)

namespace {

bool has_256_bit_registers() noexcept {
  // Says no where the system does not save the upper halves, as well as on a
  // processor without them.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

}  // namespace

[[gnu::noinline]] void clear_upper_vector_state() noexcept {
  if (has_256_bit_registers()) asm volatile("vzeroupper");
}

#else

void clear_upper_vector_state() noexcept {}

#endif

}  // namespace tuq::crypto
