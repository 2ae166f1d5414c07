/*
 * Describes protected files without decrypting their content. Each path-based function opens the
 * file, then either reads just its header or verifies it against a trust store, and turns a
 * failure into a client error that takes the path into account. Both routes feed the same
 * header-to-summary conversion, so a quick summary and a verified description report the same
 * fields. A separate resolver accepts either an artifact id in hex or a path to a file that
 * carries one.
 */
#include "tuq/client/open/file_status.hpp"

#include "open/expiry.hpp"
#include "setup/text.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/json/codec.hpp"
#include "files/file_io.hpp"

namespace tuq::client {
namespace {

// Fields with the critical bit are understood by the reader; the others are carried opaque.
constexpr std::uint16_t critical_bit = 0x8000;

struct SuiteText {
  std::uint16_t id;
  std::string_view text;
};

constexpr SuiteText protection_texts[] = {
    {.id = 0x0001, .text = "classical (X25519, Ed25519)"},
    {.id = 0x0003, .text = "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)"},
    {.id = 0x0004, .text = "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)"},
};

}  // namespace

// The table is searched by id, not indexed, because the ids have gaps: 0x0002 has no row and gives
// "unknown suite".
std::string_view protection_text(std::uint16_t suite_id) noexcept {
  for (const SuiteText& entry : protection_texts)
    if (entry.id == suite_id) return entry.text;
  return "unknown suite";
}

// Only copies and formats what the header states and makes no check of its own. How far the result
// can be relied on therefore depends on whether the caller read the header or verified the
// artifact.
ArtifactSummary summarize_header(const format::FormatVersion& version, std::uint16_t suite_id,
                                 const format::Header& header) {
  ArtifactSummary summary;
  summary.expires_at = header.expires_at;
  summary.version = std::to_string(version.major) + "." + std::to_string(version.minor);
  summary.protection = std::string(protection_text(suite_id));
  summary.artifact_id = crypto::to_hex(header.artifact_id);
  summary.sender_org = header.sender_org.text();
  summary.sender_key_id = crypto::to_hex(header.sender_key_id);
  summary.recipient_org = header.recipient_org.text();
  // A header that names no individual recipients is shown as addressed to the recipient
  // organisation, so this list is never empty.
  if (header.recipients.empty()) {
    summary.recipients.push_back(header.recipient_org.text());
  } else {
    for (const format::Identifier& recipient : header.recipients) summary.recipients.push_back(recipient.text());
  }
  summary.service_id = header.service_id.text();
  summary.policy = header.policy_ref.text();
  summary.envelopes = protocol::describe_envelopes(header.key_envelopes);
  // Only tags without the critical bit are listed: 0x0001 would appear, 0x8001 would not.
  for (const format::ExtensionField& field : header.extensions)
    if ((field.tag & critical_bit) == 0) summary.extensions.push_back(field.tag);
  summary.created_at = header.created_at;
  summary.manifest_size = header.encrypted_manifest.size();
  summary.chunk_size = header.chunk_size;
  summary.suite_id = suite_id;
  // Must be kept in step with protection_texts: a new post-quantum suite needs its id in both
  // places, or the text and this flag will disagree.
  summary.post_quantum = suite_id == 0x0003 || suite_id == 0x0004;
  summary.view_only = header.view_only;
  return summary;
}

// Takes no trust store, unlike describe_protected_file, so the summary shows what the file says
// about itself.
std::expected<ArtifactSummary, ClientError> summarize_protected_file(const std::filesystem::path& path) {
  auto source = detail::open_protected(path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto header = core::read_artifact_header(std::move(*source));
  if (!header) return std::unexpected(detail::received_file_error(header.error(), path));
  return summarize_header(header->version, header->suite_id, header->header);
}

// Expiry is reported as a flag in the description, not as an error of this function. Passing `now`
// in lets the caller fix the moment that the expiry is judged against.
std::expected<ProtectedFileDescription, ClientError> describe_protected_file(const std::filesystem::path& path,
                                                                             const core::TrustStore& trust_store,
                                                                             std::int64_t now) {
  auto source = detail::open_protected(path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto verified = core::verify_artifact(std::move(*source), trust_store);
  if (!verified) return std::unexpected(detail::received_file_error(verified.error(), path));
  ProtectedFileDescription description;
  description.summary = summarize_header(verified->version, verified->suite_id, verified->header);
  description.chunk_count = verified->chunk_count;
  description.expired = detail::has_expired(verified->header, now);
  return description;
}

std::expected<ProtectedFileDescription, ClientError> describe_protected_file(const std::filesystem::path& path,
                                                                             const core::TrustStore& trust_store) {
  return describe_protected_file(path, trust_store, unix_now());
}

// Exactly 32 hex digits, two for each of the 16 bytes, are taken as the id itself and no file is
// opened. Any other text is a path. A file whose name is 32 hex digits can still be reached as
// "./" plus the name, since that is 34 characters long.
std::expected<std::array<std::uint8_t, 16>, ClientError> resolve_artifact_id(std::string_view text) {
  std::array<std::uint8_t, 16> id{};
  if (text.size() == 32 && text::all_hex(text)) {
    auto decoded = json::hex_decode(text);
    if (decoded && decoded->size() == id.size()) {
      std::copy(decoded->begin(), decoded->end(), id.begin());
      return id;
    }
  }
  // The id comes from the header alone, with no trust store involved, so it is the id the file
  // claims.
  auto source = detail::open_protected(std::filesystem::path(std::string(text)));
  if (!source) return std::unexpected(std::move(source.error()));
  auto header = core::read_artifact_header(std::move(*source));
  if (!header)
    return std::unexpected(detail::received_file_error(header.error(), std::filesystem::path(std::string(text)),
                                                       "not a valid TUQ file: "));
  return header->header.artifact_id;
}

}  // namespace tuq::client
