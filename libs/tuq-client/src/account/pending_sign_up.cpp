#include "tuq/client/account/pending_sign_up.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "keys/keychain_entry.hpp"
#include "tuq/json/text.hpp"

namespace tuq::client {
namespace {

// The waiting entry: its format byte, the signing key's and the encryption
// key's keychain values each after a two-byte little-endian length, then the
// holder's text.
constexpr std::uint8_t pending_format = 1;

void append_part(crypto::SecretBytes& out, std::size_t& at, crypto::ByteView part) {
  out[at] = static_cast<std::uint8_t>(part.size() & 0xff);
  out[at + 1] = static_cast<std::uint8_t>(part.size() >> 8);
  std::ranges::copy(part, out.data() + at + 2);
  at += 2 + part.size();
}

crypto::SecretBytes pending_value(const AccountKeys& keys, std::string_view holder) {
  const crypto::SecretBytes signing =
      detail::entry_value(keys.signing.kind(), crypto::export_signing_secret(keys.signing).view());
  const crypto::SecretBytes kem = detail::entry_value(keys.kem.kind(), crypto::export_kem_secret_seed(keys.kem).view());
  crypto::SecretBytes value(1 + 2 + signing.size() + 2 + kem.size() + holder.size());
  value[0] = pending_format;
  std::size_t at = 1;
  append_part(value, at, signing.view());
  append_part(value, at, kem.view());
  std::ranges::copy(crypto::as_bytes(holder), value.data() + at);
  return value;
}

std::optional<crypto::ByteView> take_part(crypto::ByteView& rest) {
  if (rest.size() < 2) return std::nullopt;
  const std::size_t size = rest[0] | (static_cast<std::size_t>(rest[1]) << 8);
  if (rest.size() < 2 + size) return std::nullopt;
  const crypto::ByteView part = rest.subspan(2, size);
  rest = rest.subspan(2 + size);
  return part;
}

// The keys a sign-up of `holder` left waiting; nothing for an entry of
// another holder, or one this program can't read (it is written anew).
std::optional<AccountKeys> waiting_keys(const crypto::SecretBytes& value, std::string_view holder) {
  crypto::ByteView rest = value.view();
  if (rest.empty() || rest[0] != pending_format) return std::nullopt;
  rest = rest.subspan(1);
  const auto signing = take_part(rest);
  const auto kem = take_part(rest);
  if (!signing || !kem || !crypto::compare_bytes_ct(rest, crypto::as_bytes(holder))) return std::nullopt;
  const auto signing_kind = detail::kind_of_entry(*signing);
  const auto kem_kind = detail::kind_of_entry(*kem);
  if (!signing_kind || !kem_kind) return std::nullopt;
  auto signing_key = crypto::parse_signing_secret_key(*signing_kind, signing->subspan(1));
  auto kem_key = crypto::make_kem_secret_key(*kem_kind, kem->subspan(1));
  if (!signing_key || !kem_key) return std::nullopt;
  return AccountKeys{
      .signing = std::move(*signing_key), .kem = std::move(*kem_key), .account = std::nullopt, .email = std::nullopt};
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

std::expected<PendingSignUp, ClientError> PendingSignUp::hold(KeyStore& store, std::string_view holder,
                                                              SignUpKeys keys) {
  std::optional<AccountKeys> chosen;
  std::string owner(holder);
  bool carried_over = false;
  if (auto* restored = std::get_if<RestoredKeys>(&keys)) {
    chosen = std::move(restored->keys);
    // A backup's keys are never taken for a sign-up of new keys.
    owner = "backup:" + chosen->account.value_or("");
  } else {
    auto waiting = store.get(pending_sign_up_account);
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    if (*waiting) chosen = waiting_keys(**waiting, holder);
    carried_over = chosen.has_value();
    if (!chosen) chosen = generate_account_keys();
  }
  if (auto stored = store.set(pending_sign_up_account, pending_value(*chosen, owner)); !stored)
    return std::unexpected(std::move(stored.error()));
  return PendingSignUp(store, std::move(*chosen), carried_over);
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
