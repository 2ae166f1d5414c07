#pragma once

// Which base URLs may be used at all, and how request URLs and their paths
// are put together. A request reaches exactly the endpoint its path names:
// ids are checked before they go into a path, user-chosen text is encoded, and
// the joined URL is sent as it stands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/protocol/error.hpp"

namespace tuq::protocol {

// A base URL the policy accepted, as the URL parser read it (scheme and host in
// lower case; an IPv6 host in brackets).
struct ServiceUrl {
  std::string scheme;
  std::string host;
  bool loopback = false;
};

// https to any host; http only in development mode and only to a loopback
// host. Text that reads as no address (a blank in the host, a port past
// 65535, no host) is InvalidUrl; any other address, a host written without
// its scheme included, is InsecureUrl.
ProtocolResult<ServiceUrl> check_service_url(std::string_view url, bool dev);

// A base URL that request paths are joined onto: accepted by the policy, and
// with no query, fragment or user information.
ProtocolResult<ServiceUrl> check_service_base_url(std::string_view url, bool dev);

// The request URL: the base (checked as above) joined with the path, which
// must begin with "/" and hold no "#"; the joined URL must pass the policy and
// keep the base's scheme, host and port. Anything else is InsecureUrl.
ProtocolResult<std::string> service_request_url(std::string_view base, std::string_view path, bool dev);

// The host of a URL as its user wrote it, with the port when one is written
// ("tuq.example.com", "127.0.0.1:8700"); empty for text that is no URL.
std::string url_host(std::string_view url);
// The host alone, without its port (an IPv6 address in its brackets).
std::string url_host_name(std::string_view url);

// Which spellings of this computer a caller takes as a loopback host.
enum class LoopbackForm : std::uint8_t {
  any_address,  // "localhost", any IPv4 address 127.x.y.z, [::1] in any spelling: the service URL policy
  usual_names,  // "localhost", "127.0.0.1" and "[::1]" exactly: the updater's and the viewer's development addresses
};

// The host as the parser gives it (lower case, IPv6 in brackets).
bool is_loopback_host(std::string_view host, LoopbackForm form = LoopbackForm::any_address) noexcept;

// How percent_decode reads the two things its callers read differently.
enum class PlusSign : std::uint8_t {
  kept,   // "+" is itself: a path
  space,  // "+" is a blank: a form's query
};
enum class EncodedNul : std::uint8_t {
  kept,     // "%00" is a NUL byte, for the caller to judge
  refused,  // "%00" refuses the whole text: a file's path holds no NUL
};
enum class BrokenEscape : std::uint8_t {
  kept,     // a "%" without two hex digits after it is itself: text a person or a script wrote
  refused,  // it refuses the whole text: data a program wrote by the standard
};
struct PercentDecoding {
  PlusSign plus = PlusSign::kept;
  EncodedNul nul = EncodedNul::kept;
  BrokenEscape broken = BrokenEscape::kept;
};

// Each "%" and two hex digits as that byte, the rest as it is. Nothing only
// when the rules refuse an encoded NUL or a broken escape.
std::optional<std::string> percent_decode(std::string_view text, PercentDecoding rules = {});

// How local_path_of_file_uri reads what its callers read differently.
struct FileUriReading {
  // This computer's own name, which a file URI may name as its host besides
  // none and "localhost"; empty: only those two.
  std::string_view own_host = {};
  BrokenEscape broken = BrokenEscape::refused;
};

// The local path a file URI names: "file:" (in any letter case), then "//"
// and a host of this computer and the path, or the path alone ("file:/a").
// The path is percent-decoded and begins with "/". Nothing for any other
// text, another computer's host, a fragment ("#": the text names more than a
// file), an encoded "/" (no name holds one: it would make another path) or a
// NUL, written or encoded. A "?" is a character of the path, as GLib reads it.
std::optional<std::string> local_path_of_file_uri(std::string_view uri, FileUriReading reading = {});

// The base without its trailing slashes, then the path unchanged.
std::string join_service_url(std::string_view base, std::string_view path);

// One path segment from user-chosen text: letters, digits and * - . _ kept,
// a blank as %20, every other byte as %XX.
std::string encode_path_segment(std::string_view text);

// "/v1/admin/orgs/" and the organisation id, which must be an identifier.
ProtocolResult<std::string> admin_org_path(std::string_view org_id);

// An id that goes into a path unencoded: the text of an identifier (a 16-byte
// id goes in as the hex the program writes of it). Anything else is
// InvalidPathId.
ProtocolResult<void> check_identifier_path_id(std::string_view id);

// The URL with any `user:password@` before its host removed, judged from the
// parsed URL (blanks around it dropped); a URL that does not parse loses
// everything up to its last "@", since a password may hold "/", "?" or "#".
// Other text is kept as it is.
std::string redact_url_credentials(std::string_view url);

// Whether the text parses as an absolute URL of any scheme, as a browser's URL
// parser would take it: a scheme, and for the schemes that need one a host.
bool is_absolute_url(std::string_view text);

}  // namespace tuq::protocol
