// The keychain's waiting sign-up entry, which any program of the person's
// session can write. Whatever it holds, a sign-up holds keys it stored and
// reads back: those carried over from the entry, or fresh ones. A second
// sign-up of the same holder then carries the same keys over.

#include <string_view>

#include "client/memory_credential_store.hpp"
#include "fuzz_target.hpp"
#include "tuq/client/account/pending_sign_up.hpp"
#include "tuq/crypto/keys.hpp"

namespace {

constexpr std::string_view holder = "email:ann@example.org";

bool same_keys(const tuq::client::AccountKeys& a, const tuq::client::AccountKeys& b) {
  using namespace tuq::crypto;
  return encode_signing_public_key(a.signing.public_key()) == encode_signing_public_key(b.signing.public_key()) &&
         encode_kem_public_key(a.kem.public_key()) == encode_kem_public_key(b.kem.public_key());
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  if (size > 16384) return 0;
  testing::MemoryKeychain store;
  store.credentials->put(pending_sign_up_account, {data, size});
  auto first = PendingSignUp::hold(*store.keychain, holder, NewKeys{});
  tuq_fuzz_require(first.has_value());
  auto second = PendingSignUp::hold(*store.keychain, holder, NewKeys{});
  tuq_fuzz_require(second.has_value() && same_keys(first->keys(), second->keys()));
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq::client;
  std::vector<std::vector<std::uint8_t>> seeds;
  // An entry as a sign-up leaves it, for this holder and for another.
  for (std::string_view who : {holder, std::string_view("provider:https://id.example")}) {
    testing::MemoryKeychain store;
    if (!PendingSignUp::hold(*store.keychain, who, NewKeys{})) continue;
    if (auto value = store.credentials->value_of(pending_sign_up_account))
      seeds.emplace_back(value->begin(), value->end());
  }
  return seeds;
}
