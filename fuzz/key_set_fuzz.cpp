// The identity provider's key set: the set's reader, each key's parser and the
// choice of the key a token names. A key is chosen only from keys that parse.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "oidc/test_keys.hpp"
#include "tuq/oidc/jws.hpp"
#include "tuq/oidc/records.hpp"
#include "tuq/oidc/token_verifier.hpp"

// Counts the entries of the set that from_jwk accepts, then holds choose_key to that count, first
// with no kid and then with each string kid found in the set. Input that does not read as a set
// ends the run at once.
int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = oidc::read_jwk_set(text);
  if (!set) return 0;
  std::size_t usable = 0;
  for (const json::Value& jwk : set->keys) usable += oidc::VerificationKey::from_jwk(jwk).has_value() ? 1 : 0;
  // This binds one way: with a count of 0 any choice fails the run, while with usable keys present
  // finding no choice is still allowed.
  if (usable == 0) tuq_fuzz_require(!oidc::choose_key(*set, std::nullopt));
  for (const json::Value& jwk : set->keys) {
    const json::Value* kid = jwk.find("kid");
    // Entries without a kid, or with one that is not a string, still count towards usable but give
    // no name to look up.
    if (kid == nullptr || kid->as_string() == nullptr) continue;
    if (oidc::choose_key(*set, *kid->as_string())) tuq_fuzz_require(usable > 0);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq;
  std::vector<std::vector<std::uint8_t>> seeds;
  json::Array all;
  for (std::string_view name : {"rsa", "p256", "p384", "ed25519"}) {
    const json::Value jwk = oidc::test::test_key(name).jwk();
    all.push_back(jwk);
    const std::string one = json::to_json(json::Object{{"keys", json::Array{jwk}}}).value();
    seeds.emplace_back(one.begin(), one.end());
  }
  // The last seed holds five entries, this one and the four test keys, after four seeds of one key
  // each.
  all.push_back(json::Object{{"kty", "oct"}, {"k", "AAAA"}, {"kid", "rsa-1"}});
  const std::string every = json::to_json(json::Object{{"keys", all}}).value();
  seeds.emplace_back(every.begin(), every.end());
  return seeds;
}
