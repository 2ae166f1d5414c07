#pragma once

// The people a personal account sends to, named by e-mail address: the typed
// list cleaned, each address looked up in the service's directory, and an
// answer accepted only as a record signed by the pinned registry key for
// exactly that address. Each record gives the encryption key the file is
// sealed to.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/registry.hpp"

namespace tuq::client {

inline constexpr std::size_t max_recipients_per_file = 15;
inline constexpr std::size_t max_email_address_bytes = 254;

// One resolved recipient of a personal send.
struct SendRecipient {
  std::string account;  // the verified record's org_id
  std::string email;    // the record's account_email, spelled as the record spells it
  format::Identifier account_id;
  crypto::KemPublicKey key;  // the active "mlkem1024-p384" key
};

// A recipient as the user is shown it: {"account", "email"}.
struct DirectoryEntry {
  std::string account;
  std::string email;
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};
json::RecordDescriptor<DirectoryEntry> describe(json::Tag<DirectoryEntry>);

DirectoryEntry directory_entry(const SendRecipient& recipient);

// Trims each entry (Unicode white space), skips blank ones, refuses an entry
// without "@" or over 254 bytes (Config "{} is not an email address"), drops
// later duplicates (same bytes apart from ASCII letter case), then wants 1 to
// 15 addresses (Config "add at least one recipient" / "at most 15 recipients
// per file"). Every entry is checked before the count.
std::expected<std::vector<std::string>, ClientError> parse_recipient_emails(std::span<const std::string> typed);

// Signed GET "/v1/directory?email={form-encoded trimmed address}", verified
// as the personal record of that address under the pinned registry key. A
// record that does not verify is Other "invalid response: {registry text}".
std::expected<protocol::OrgRecord, ClientError> lookup_personal_account(const ServiceClient& client,
                                                                        std::string_view email);

// The lookup, with an address the directory does not know (the service's
// invalid_request without a usable detail) as ServiceMessage
// "{trimmed address} doesn't have a TUQ account yet".
std::expected<protocol::OrgRecord, ClientError> find_personal_account(const ServiceClient& client,
                                                                      std::string_view email);

// One lookup after the other, stopping at the first failure; an address
// without an account is ServiceMessage "{} doesn't have a TUQ account yet".
std::expected<std::vector<SendRecipient>, ClientError> resolve_recipients(const ServiceClient& client,
                                                                          std::span<const std::string> emails);

// A recipient's account id from the directory; Other "invalid account ID".
std::expected<format::Identifier, ClientError> check_account_id(
    std::expected<format::Identifier, format::FormatError> parsed);

}  // namespace tuq::client
