#pragma once

#include <string_view>

// Every domain-separation text of the file format and the protocol, in one
// place: the writing and the reading side (and the test service) must agree on
// each byte. Only the lengths are fixed by the format; the static_asserts hold
// them, so a changed word that would break a peer fails to compile.
namespace tuq::crypto::labels {

using namespace std::string_view_literals;

// Labels that begin with "TUQ-1 " whatever the suite, each ending in NUL.
inline constexpr std::string_view key_id = "TUQ-1 key-id\0"sv;
inline constexpr std::string_view key_fingerprint = "TUQ-1 key-fingerprint\0"sv;
inline constexpr std::string_view header_transcript = "TUQ-1 header\0"sv;
inline constexpr std::string_view payload_transcript = "TUQ-1 payload\0"sv;
inline constexpr std::string_view manifest = "TUQ-1 manifest\0"sv;
inline constexpr std::string_view sign_up = "TUQ-1 sign-up\0"sv;

inline constexpr std::string_view purpose_grant = "TUQ-1 grant\0"sv;
inline constexpr std::string_view purpose_registry = "TUQ-1 registry\0"sv;
inline constexpr std::string_view purpose_service = "TUQ-1 service\0"sv;
inline constexpr std::string_view purpose_account_request = "TUQ-1 account-request\0"sv;
inline constexpr std::string_view purpose_release_manifest = "TUQ-1 release-manifest\0"sv;

// Put in front of a purpose message signed by the largest key kind.
inline constexpr std::string_view max_purpose_prefix = "TUQ-2 "sv;

// Words of the per-suite labels: the suite's name, a blank, the word, a NUL.
inline constexpr std::string_view word_signature = "signature"sv;
inline constexpr std::string_view word_artifact = "artifact"sv;
inline constexpr std::string_view word_envelope = "envelope"sv;
inline constexpr std::string_view word_release = "release"sv;
inline constexpr std::string_view word_oidc = "oidc"sv;

// HKDF expand infos of the key schedule (no NUL).
inline constexpr std::string_view info_payload_key = "payload-key:1"sv;
inline constexpr std::string_view info_manifest_key = "manifest-key:1"sv;
inline constexpr std::string_view info_key_commitment = "key-commitment:1"sv;

// Context strings of the post-quantum signature components (no NUL).
inline constexpr std::string_view hybrid_context = "TUQ-1H"sv;
inline constexpr std::string_view max_context = "TUQ-2"sv;

static_assert(key_id.size() == 13);
static_assert(key_fingerprint.size() == 22);
static_assert(header_transcript.size() == 13);
static_assert(payload_transcript.size() == 14);
static_assert(manifest.size() == 15);
static_assert(sign_up.size() == 14);
static_assert(purpose_grant.size() == 12);
static_assert(purpose_registry.size() == 15);
static_assert(purpose_service.size() == 14);
static_assert(purpose_account_request.size() == 22);
static_assert(purpose_release_manifest.size() == 23);
static_assert(max_purpose_prefix.size() == 6);
static_assert(word_signature.size() == 9);
static_assert(word_artifact.size() == 8);
static_assert(word_envelope.size() == 8);
static_assert(word_release.size() == 7);
static_assert(word_oidc.size() == 4);
static_assert(info_payload_key.size() == 13);
static_assert(info_manifest_key.size() == 14);
static_assert(info_key_commitment.size() == 16);
static_assert(hybrid_context.size() == 6);
static_assert(max_context.size() == 5);

constexpr bool starts_with_tuq1_and_ends_in_nul(std::string_view label) {
  return label.starts_with("TUQ-1 ") && label.back() == '\0';
}
static_assert(starts_with_tuq1_and_ends_in_nul(key_id) && starts_with_tuq1_and_ends_in_nul(key_fingerprint) &&
              starts_with_tuq1_and_ends_in_nul(header_transcript) &&
              starts_with_tuq1_and_ends_in_nul(payload_transcript) && starts_with_tuq1_and_ends_in_nul(manifest) &&
              starts_with_tuq1_and_ends_in_nul(sign_up) && starts_with_tuq1_and_ends_in_nul(purpose_grant) &&
              starts_with_tuq1_and_ends_in_nul(purpose_registry) && starts_with_tuq1_and_ends_in_nul(purpose_service) &&
              starts_with_tuq1_and_ends_in_nul(purpose_account_request) &&
              starts_with_tuq1_and_ends_in_nul(purpose_release_manifest));

}  // namespace tuq::crypto::labels
