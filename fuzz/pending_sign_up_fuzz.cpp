// The keychain's waiting sign-up entry, which any program of the person's
// session can write. Whatever it holds, the entry is read as this holder's
// only when it is exactly what the writer writes for its two keychain values
// and this holder; and the entry of keys made once, written for any holder
// text, reads back as those keys for that holder and for no other. The keys
// themselves are made once, outside the loop: making a key from a read value
// is the key parser's, fuzzed with the key files.

#include <string>
#include <string_view>

#include "client/memory_credential_store.hpp"
#include "fuzz_target.hpp"
#include "tuq/client/account/pending_sign_up.hpp"
#include "tuq/crypto/keys.hpp"

namespace {

constexpr std::string_view holder = "email:ann@example.org";

bool same_bytes(tuq::crypto::ByteView a, tuq::crypto::ByteView b) { return std::ranges::equal(a, b); }

// The keychain values of keys made once: the entry a sign-up writes for them.
struct MadeOnce {
  tuq::crypto::SecretBytes signing;
  tuq::crypto::SecretBytes kem;
};

const MadeOnce& made_once() {
  static const MadeOnce values = [] {
    using namespace tuq::client;
    testing::MemoryKeychain store;
    auto held = PendingSignUp::hold(*store.keychain, holder, NewKeys{});
    tuq_fuzz_require(held.has_value());
    const auto value = store.credentials->value_of(pending_sign_up_account);
    tuq_fuzz_require(value.has_value());
    const auto entry = read_waiting_entry(tuq::crypto::ByteView(value->data(), value->size()), holder);
    tuq_fuzz_require(entry.has_value());
    return MadeOnce{tuq::crypto::SecretBytes(entry->signing), tuq::crypto::SecretBytes(entry->kem)};
  }();
  return values;
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  if (size > 16384) return 0;
  const tuq::crypto::ByteView input(data, size);
  if (const auto entry = read_waiting_entry(input, holder)) {
    tuq_fuzz_require(same_bytes(waiting_entry_value(*entry, holder).view(), input));
  }

  const MadeOnce& keys = made_once();
  const std::string other_holder(reinterpret_cast<const char*>(data), size);
  const WaitingEntry ours{.signing = keys.signing.view(), .kem = keys.kem.view()};
  const tuq::crypto::SecretBytes written = waiting_entry_value(ours, other_holder);
  const auto read = read_waiting_entry(written.view(), other_holder);
  tuq_fuzz_require(read.has_value() && same_bytes(read->signing, keys.signing.view()) &&
                   same_bytes(read->kem, keys.kem.view()));
  tuq_fuzz_require(!read_waiting_entry(written.view(), other_holder + "x"));
  if (other_holder != holder) tuq_fuzz_require(!read_waiting_entry(written.view(), holder));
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
