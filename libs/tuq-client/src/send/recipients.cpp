/*
 * Turns typed email addresses into the accounts and encryption keys a file is sealed to.
 * parse_recipient_emails works on the text alone; resolve_recipients then takes each address
 * through find_personal_account and lookup_personal_account, which asks the service's directory
 * with a signed request and accepts the record only after checking it against the pinned registry
 * key. The first address that fails ends the whole list, so a caller gets every recipient or none.
 */
#include "tuq/client/send/recipients.hpp"

#include <algorithm>

#include "setup/text.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/protocol/wire/text.hpp"
#include "keys/key_errors.hpp"

namespace tuq::client {
namespace {

constexpr auto directory_entry_record = json::record<DirectoryEntry>("struct DirectoryEntry", json::UnknownKeys::refuse,
                                                                     json::field<&DirectoryEntry::account>("account"),
                                                                     json::field<&DirectoryEntry::email>("email"));

}  // namespace

json::RecordDescriptor<DirectoryEntry> describe(json::Tag<DirectoryEntry>) { return directory_entry_record; }

DirectoryEntry directory_entry(const SendRecipient& recipient) {
  return {.account = recipient.account, .email = recipient.email};
}

std::expected<std::vector<std::string>, ClientError> parse_recipient_emails(std::span<const std::string> typed) {
  // Order is kept and a repeat is dropped: entries that differ only in ASCII capitals or
  // surrounding spaces count as one, in the spelling typed first.
  std::vector<std::string> kept;
  for (const std::string& entry : typed) {
    const std::string_view address = json::trim_white_space(entry);
    if (address.empty()) continue;
    // A light check: an @ somewhere and a length counted in bytes. Whether the address has an
    // account is for the directory to say.
    if (address.find('@') == std::string_view::npos || address.size() > max_email_address_bytes)
      return std::unexpected(ClientError::config(std::string(address) + " is not an email address"));
    const auto same_address = [&](const std::string& earlier) {
      return json::equal_ignoring_ascii_case(earlier, address);
    };
    if (std::ranges::any_of(kept, same_address)) continue;
    kept.emplace_back(address);
  }
  if (kept.empty()) return std::unexpected(ClientError::config("add at least one recipient"));
  // Counted after blanks and repeats are gone, so neither uses up the limit.
  if (kept.size() > max_recipients_per_file)
    return std::unexpected(
        ClientError::config("at most " + std::to_string(max_recipients_per_file) + " recipients per file"));
  return kept;
}

std::expected<protocol::OrgRecord, ClientError> lookup_personal_account(const ServiceClient& client,
                                                                        std::string_view email) {
  auto signer = load_personal_signer(client);
  if (!signer) return std::unexpected(std::move(signer.error()));
  // Fetched before the request: without the pinned key a reply couldn't be checked, so none is
  // asked for.
  auto registry_key = pinned_registry_key(client.config);
  if (!registry_key) return std::unexpected(std::move(registry_key.error()));

  const std::string_view address = json::trim_white_space(email);
  // Encoded because characters such as + and & are legal in an address but have a meaning of their
  // own in a query.
  std::string path = "/v1/directory?email=" + protocol::wire::form_urlencode(address);
  auto reply = send_personal_request_as(client, *signer, HttpMethod::Get, std::move(path), std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto signed_record = protocol::read_response(*reply, protocol::wire::decode_signed_org_record);
  if (!signed_record) return std::unexpected(client_error_from_service(std::move(signed_record.error())));

  // One reading of the clock serves both the check and the explanation of its failure, so the two
  // can't disagree about the time.
  const std::int64_t now = client.http.unix_now();
  auto record = protocol::verify_account_record(*signed_record, *registry_key, address, now);
  if (!record)
    return std::unexpected(
        client_error_from_service(protocol::registry_failure(record.error(), *signed_record, now, reply->date)));
  return std::move(*record);
}

std::expected<protocol::OrgRecord, ClientError> find_personal_account(const ServiceClient& client,
                                                                      std::string_view email) {
  auto record = lookup_personal_account(client, email);
  if (!record) {
    // A refusal with invalid_request is taken to mean an unknown address and gets a message the
    // sender can act on; other errors pass through unchanged.
    const auto* denied = record.error().get_if<ClientError::Denied>();
    if (denied != nullptr && denied->code == ErrorCode::invalid_request)
      return std::unexpected(
          ClientError::service_message(std::string(json::trim_white_space(email)) + " doesn't have a TUQ account yet"));
  }
  return record;
}

std::expected<std::vector<SendRecipient>, ClientError> resolve_recipients(const ServiceClient& client,
                                                                          std::span<const std::string> emails) {
  std::vector<SendRecipient> recipients;
  recipients.reserve(emails.size());
  // One lookup at a time, in the order given, each loading the signer anew; the time taken grows
  // with the list.
  for (const std::string& email : emails) {
    auto record = find_personal_account(client, email);
    if (!record) return std::unexpected(std::move(record.error()));
    auto key = protocol::find_active_encryption_key(*record);
    if (!key) return std::unexpected(detail::encryption_key_error(key.error()));
    auto account_id = check_account_id(format::Identifier::parse(record->org_id));
    if (!account_id) return std::unexpected(std::move(account_id.error()));
    // The address comes from the record, not from the typed text, and is empty when the record has
    // none.
    recipients.push_back(SendRecipient{.account = record->org_id,
                                       .email = record->account_email.value_or(""),
                                       .account_id = std::move(*account_id),
                                       .key = std::move(*key)});
  }
  return recipients;
}

std::expected<format::Identifier, ClientError> check_account_id(
    std::expected<format::Identifier, format::FormatError> parsed) {
  if (!parsed) return std::unexpected(ClientError::other("invalid account ID"));
  return std::move(*parsed);
}

}  // namespace tuq::client
