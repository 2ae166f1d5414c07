#include "tuq/client/account/pending_sign_up.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "keys/keychain_entry.hpp"
#include "tuq/json/text.hpp"

namespace tuq::client {
namespace {

// The format byte of the waiting entry.
constexpr std::uint8_t pending_format = 1;

void append_part(crypto::SecretBytes& out, std::size_t& at, crypto::ByteView part) {
  out[at] = static_cast<std::uint8_t>(part.size() & 0xff);
  out[at + 1] = static_cast<std::uint8_t>(part.size() >> 8);
  std::ranges::copy(part, out.data() + at + 2);
  at += 2 + part.size();
}

std::optional<crypto::ByteView> take_part(crypto::ByteView& rest) {
  if (rest.size() < 2) return std::nullopt;
  const std::size_t size = rest[0] | (static_cast<std::size_t>(rest[1]) << 8);
  if (rest.size() < 2 + size) return std::nullopt;
  const crypto::ByteView part = rest.subspan(2, size);
  rest = rest.subspan(2 + size);
  return part;
}

crypto::SecretBytes pending_value(const AccountKeys& keys, std::string_view holder) {
  const crypto::SecretBytes signing =
      detail::entry_value(keys.signing.kind(), crypto::export_signing_secret(keys.signing).view());
  const crypto::SecretBytes kem = detail::entry_value(keys.kem.kind(), crypto::export_kem_secret_seed(keys.kem).view());
  return waiting_entry_value(WaitingEntry{.signing = signing.view(), .kem = kem.view()}, holder);
}

// The keys a sign-up of `holder` left waiting; nothing for an entry of
// another holder, or one this program can't read (it is written anew).
std::optional<AccountKeys> waiting_keys(const crypto::SecretBytes& value, std::string_view holder) {
  const std::optional<WaitingEntry> entry = read_waiting_entry(value.view(), holder);
  if (!entry) return std::nullopt;
  const auto signing_kind = detail::kind_of_entry(entry->signing);
  const auto kem_kind = detail::kind_of_entry(entry->kem);
  if (!signing_kind || !kem_kind) return std::nullopt;
  auto signing_key = crypto::parse_signing_secret_key(*signing_kind, entry->signing.subspan(1));
  auto kem_key = crypto::make_kem_secret_key(*kem_kind, entry->kem.subspan(1));
  if (!signing_key || !kem_key) return std::nullopt;
  return AccountKeys{
      .signing = std::move(*signing_key), .kem = std::move(*kem_key), .account = std::nullopt, .email = std::nullopt};
}

// Which waiting entries this process wrote, each named by its holder and its
// two public keys. Any program of the person's session can write the
// keychain's entry, so its holder text proves nothing: keys are the program's
// own when this process made them, or when the service shows it holds them.
class OwnWaitingKeys {
 public:
  static std::string name_of(const AccountKeys& keys, std::string_view holder) {
    std::string name(holder);
    name += '\n';
    name += crypto::to_hex(crypto::encode_signing_public_key(keys.signing.public_key()));
    name += '\n';
    name += crypto::to_hex(crypto::encode_kem_public_key(keys.kem.public_key()));
    return name;
  }
  void remember(std::string name) {
    const std::lock_guard lock(mutex_);
    if (std::ranges::find(names_, name) == names_.end()) names_.push_back(std::move(name));
  }
  [[nodiscard]] bool made_here(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    return std::ranges::find(names_, name) != names_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

OwnWaitingKeys& own_waiting_keys() {
  static OwnWaitingKeys own;
  return own;
}

// Whether the service may hold what was sent although no answer told so.
bool reply_lost(const ClientError& error) noexcept {
  switch (error.kind()) {
    case ClientErrorKind::Unavailable:
    case ClientErrorKind::Cancelled:
    case ClientErrorKind::Other: return true;
    default: return false;
  }
}

}  // namespace

std::string email_sign_up_holder(std::string_view email) {
  return "email:" + json::to_lower_ascii(json::trim_white_space(email));
}

std::string provider_sign_up_holder(std::string_view issuer) { return "provider:" + std::string(issuer); }

std::optional<WaitingEntry> read_waiting_entry(crypto::ByteView value, std::string_view holder) {
  crypto::ByteView rest = value;
  if (rest.empty() || rest[0] != pending_format) return std::nullopt;
  rest = rest.subspan(1);
  const auto signing = take_part(rest);
  const auto kem = take_part(rest);
  if (!signing || !kem || !crypto::compare_bytes_ct(rest, crypto::as_bytes(holder))) return std::nullopt;
  return WaitingEntry{.signing = *signing, .kem = *kem};
}

crypto::SecretBytes waiting_entry_value(const WaitingEntry& entry, std::string_view holder) {
  crypto::SecretBytes value(1 + 2 + entry.signing.size() + 2 + entry.kem.size() + holder.size());
  value[0] = pending_format;
  std::size_t at = 1;
  append_part(value, at, entry.signing);
  append_part(value, at, entry.kem);
  std::ranges::copy(crypto::as_bytes(holder), value.data() + at);
  return value;
}

std::expected<PendingSignUp, ClientError> PendingSignUp::hold(KeyStore& store, std::string_view holder,
                                                              SignUpKeys keys) {
  std::optional<AccountKeys> chosen;
  std::optional<AccountKeys> unproven;
  std::string owner(holder);
  bool carried_over = false;
  if (auto* restored = std::get_if<RestoredKeys>(&keys)) {
    chosen = std::move(restored->keys);
    // A backup's keys are never taken for a sign-up of new keys.
    owner = "backup:" + chosen->account.value_or("");
  } else {
    auto waiting = store.get(pending_sign_up_account);
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    std::optional<AccountKeys> found;
    if (*waiting) found = waiting_keys(**waiting, holder);
    if (found && own_waiting_keys().made_here(OwnWaitingKeys::name_of(*found, holder))) {
      chosen = std::move(found);
      carried_over = true;
    } else {
      // Keys of elsewhere go unsent, unless the service shows it holds them
      // (`try_unproven`); a reset never asks, it replaces whatever is held.
      if (found && std::holds_alternative<NewKeys>(keys)) unproven = std::move(found);
      chosen = generate_account_keys();
    }
  }
  if (auto stored = store.set(pending_sign_up_account, pending_value(*chosen, owner)); !stored)
    return std::unexpected(std::move(stored.error()));
  own_waiting_keys().remember(OwnWaitingKeys::name_of(*chosen, owner));
  PendingSignUp pending(store, std::move(*chosen), carried_over);
  pending.owner_ = std::move(owner);
  pending.unproven_ = std::move(unproven);
  return pending;
}

bool PendingSignUp::has_unproven() const noexcept { return unproven_.has_value(); }

std::optional<PendingSignUp> PendingSignUp::take_unproven() {
  if (!unproven_) return std::nullopt;
  PendingSignUp other(*store_, std::move(*unproven_), true);
  unproven_.reset();
  other.owner_ = owner_;
  return other;
}

std::expected<void, ClientError> PendingSignUp::service_holds() {
  if (auto stored = store_->set(pending_sign_up_account, pending_value(keys_, owner_)); !stored)
    return std::unexpected(std::move(stored.error()));
  own_waiting_keys().remember(OwnWaitingKeys::name_of(keys_, owner_));
  return {};
}

void PendingSignUp::not_registered() {
  // A key that stays behind is harmless: the next sign-up writes over it.
  if (!carried_over_) (void)store_->remove(pending_sign_up_account);
}

void PendingSignUp::request_failed(const ClientError& error) {
  if (!reply_lost(error)) not_registered();
}

void PendingSignUp::installed() { (void)store_->remove(pending_sign_up_account); }

}  // namespace tuq::client
