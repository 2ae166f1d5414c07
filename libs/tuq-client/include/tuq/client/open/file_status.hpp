#pragma once

// A protected file described without decrypting it: who sent it to whom,
// under which policy and service, with which suite, until when, and which keys
// hold its shares. No network and no keys are needed.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/format/container.hpp"
#include "tuq/format/header.hpp"
#include "tuq/protocol/registry.hpp"

namespace tuq::client {

struct ArtifactSummary {
  std::optional<std::int64_t> expires_at;
  std::string version;      // "{major}.{minor}"
  std::string protection;   // the suite's protection text
  std::string artifact_id;  // 32 lower-case hex digits
  std::string sender_org;
  std::string sender_key_id;
  std::string recipient_org;
  std::vector<std::string> recipients;  // the header's list, or the recipient organisation alone
  std::string service_id;
  std::string policy;
  std::vector<protocol::EnvelopeDescription> envelopes;
  std::vector<std::uint16_t> extensions;  // tags of the opaque (non-critical) fields, in file order
  std::int64_t created_at = 0;
  std::uint64_t manifest_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint16_t suite_id = 0;
  bool post_quantum = false;
  bool view_only = false;
  friend bool operator==(const ArtifactSummary&, const ArtifactSummary&) = default;
};

struct ProtectedFileDescription {
  ArtifactSummary summary;
  std::uint64_t chunk_count = 0;
  bool expired = false;  // the current time is at or after the expiry
};

// The protection text by suite id; "unknown suite" for any other id.
std::string_view protection_text(std::uint16_t suite_id) noexcept;

ArtifactSummary summarize_header(const format::FormatVersion& version, std::uint16_t suite_id,
                                 const format::Header& header);

// Reads the preamble and the header only.
std::expected<ArtifactSummary, ClientError> summarize_protected_file(const std::filesystem::path& path);

// Verifies the whole file against the trusted sender keys first.
std::expected<ProtectedFileDescription, ClientError> describe_protected_file(const std::filesystem::path& path,
                                                                             const core::TrustStore& trust_store);
std::expected<ProtectedFileDescription, ClientError> describe_protected_file(const std::filesystem::path& path,
                                                                             const core::TrustStore& trust_store,
                                                                             std::int64_t now);

// 32 hex digits of either case are the id itself (nothing is read); any
// other text is the path of a protected file whose header names it.
std::expected<std::array<std::uint8_t, 16>, ClientError> resolve_artifact_id(std::string_view text);

}  // namespace tuq::client
