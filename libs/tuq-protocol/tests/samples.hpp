/*
 * Builds fixed sample values for the wire records, the same on every call, so that two calls can
 * be compared with each other. Three small helpers make ids, byte strings and secrets from a seed
 * or text, and larger records are put together from the smaller ones. The records are filled by
 * position, so a change in the order of a struct's fields must be followed here; where neighbours
 * have the same type the compiler won't notice. The functions are inline because a header may be
 * included in several translation units.
 */
#pragma once

// One filled-in value of every record, with every optional field present and
// no field at its default, so that a lost or swapped field shows.

#include "tuq/protocol/wire/wire.hpp"

namespace tuq::protocol::wire::samples {

// Steps by 7 and wraps at 256: id(0xF0) starts F0, F7, FE, 05. As 7 is odd, no value comes twice
// within 256 bytes, so moved or reversed bytes show. Callers use a different first byte for each
// id.
inline Id id(std::uint8_t first) {
  Id value{};
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(first + i * 7);
  return value;
}
// Same idea with steps of 13: bytes(33, 1) starts 1, 14, 27 and has wrapped to 5 at index 20. Give
// each new field an unused seed, or two fields of equal size would hold the same bytes and a swap
// would go unseen.
inline crypto::Bytes bytes(std::size_t size, std::uint8_t seed) {
  crypto::Bytes value(size);
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<std::uint8_t>(seed + i * 13);
  return value;
}
inline crypto::SecretBytes secret(std::string_view text) { return crypto::SecretBytes(crypto::as_bytes(text)); }

inline ServiceInfo service_info() {
  json::Bytes32 fingerprint{};
  // Marks the first and the last byte with different values, so a reversed or shortened
  // fingerprint can't compare equal.
  fingerprint[0] = 0xFE;
  fingerprint[31] = 0x01;
  return {"svc-1", bytes(33, 1), bytes(40, 2), bytes(64, 3), fingerprint};
}
inline SignedServiceRecord signed_service_record() { return {bytes(50, 4), bytes(66, 5)}; }
inline SignedOrgRecord signed_org_record() { return {bytes(51, 6), bytes(67, 7)}; }
inline KeyEntry key_entry() { return {id(0xA0), crypto::KeyKind::Ed25519MlDsa65, bytes(32, 8), KeyStatus::retired}; }
inline AgentKey agent_key() { return {id(0x10), crypto::KeyKind::MlKem1024P384}; }
// Two keys of different kinds, so that both the order of the list and the kind of each entry are
// tested.
inline AgentKeys agent_keys() { return {"org-1", {agent_key(), {id(0x20), crypto::KeyKind::XWing}}}; }
inline SignedReleaseManifest signed_release_manifest() { return {bytes(20, 9), bytes(21, 10), bytes(22, 11)}; }
inline PlatformRelease platform_release() {
  // The tab in the signature has to be escaped in JSON, so this covers control characters in both
  // directions.
  return {"https://u.example/p.deb", 123456789, std::string(128, 'c'), "sig\ttext"};
}
// The inner quotes need escaping in JSON; the angle brackets don't, and must come back unchanged
// either way.
inline ErrorBody error_body() { return {ErrorCode::view_only, "the \"detail\" <b>text</b>"}; }
inline Discovery discovery() {
  return {"https://idp.example", "https://idp.example/auth", "https://idp.example/token", "https://idp.example/jwks"};
}
inline TokenResponse token_response() { return {"eyJ.a.b"}; }
inline JwkSet jwk_set() {
  // The two keys have different members because they are kept as parsed JSON values. Each parse
  // result is dereferenced unchecked, so the literals must stay valid JSON.
  return {{*json::parse_value(R"({"kty":"OKP","kid":"k1","x":"abc"})"),
           *json::parse_value(R"({"kty":"RSA","n":"x","e":"AQAB"})")}};
}

inline SealedShare sealed_share() { return {bytes(97, 12), bytes(48, 13)}; }
inline SignedGrant signed_grant() { return {bytes(30, 14), bytes(64, 15), id(0x30)}; }
inline ReleaseResponse release_response() { return {sealed_share(), signed_grant()}; }
// Uses the sizes of sealed_share() but other seeds, so the agent's share can't pass for the
// service's.
inline AgentReleaseResponse agent_release_response() { return {{bytes(97, 16), bytes(48, 17)}}; }
inline ReleaseRequest release_request() {
  // The token holds a letter outside ASCII, which tests that text beyond plain ASCII survives.
  return {bytes(100, 18), bytes(80, 19), "tok\u00e9n", bytes(65, 20), id(0x40)};
}
inline AgentReleaseRequest agent_release_request() {
  return {bytes(100, 21), "token", bytes(65, 22), id(0x50), signed_grant()};
}
inline PersonalReleaseRequest personal_release_request() {
  return {bytes(100, 23), bytes(80, 24), bytes(65, 25), id(0x60), OpenMode::view};
}
inline PendingRelease pending_release() { return {id(0x70), "sender@example.com", 1700000000}; }
inline ReleasedShare released_share() { return {sealed_share(), true}; }
inline OpenedReceipt opened_receipt() { return {id(0x80), id(0x90)}; }
inline ArtifactRegistration artifact_registration() { return {bytes(99, 26), bytes(77, 27)}; }

inline AdminEntry admin_entry() { return {"sub-1", 1600000000}; }
inline KeyDetail key_detail() {
  // The three times lie 100 seconds apart, so that a mix-up among them shows.
  return {id(0xB0), crypto::KeyKind::X25519, bytes(32, 28), KeyStatus::revoked, 1500000000, 1500000100, 1500000200};
}
inline OrgOverview org_overview() {
  // Seven strings in a row have the same type, so each has its own text; only a comparison of
  // values can reveal two in the wrong place.
  return {"org-1",
          "Org One",
          "one.example",
          "https://idp.example",
          "client-1",
          "groups",
          "https://agent.example",
          1690000000,
          {admin_entry(), {"sub-2", 1600000001}},
          {key_detail()}};
}
inline RegisterOrgResponse register_org_response() { return {"_tuq.one.example", "tuq-verify=abc"}; }
inline RegisterOrgRequest register_org_request() {
  return {"org-1", "Org One", "one.example", "https://idp.example", "client-1", "roles", "https://agent.example"};
}
inline VerifyOrgRequest verify_org_request() { return {"id.token.value"}; }
inline OrgSettingsForm org_settings_form() { return {"New Name", "https://agent2.example", true}; }
inline AddAdminRequest add_admin_request() { return {"sub-3"}; }
inline PutKeyRequest put_key_request() {
  return {crypto::KeyKind::Ed25519MlDsa87SlhDsa, bytes(40, 29), KeyStatus::revoked};
}

// Derives the time and the hash from seq, so entries in one page differ: audit_entry(3) has time
// 1700000003 and "hash-3".
inline AuditEntry audit_entry(std::int64_t seq) {
  return {seq,          1700000000 + seq, "decryption_authorized", "sub-1",
          "0011223344", "txn-1",          "policy \"p\"",          "hash-" + std::to_string(seq)};
}
// Listed with the higher seq first; a decoder that sorted or reversed the entries would fail the
// comparison.
inline AuditPage audit_page() { return {{audit_entry(3), audit_entry(2)}, true}; }
// Includes a negative number, so that a field read as unsigned would show.
inline Policy policy() { return {{"u1", "u2"}, {"g1"}, {"acr1"}, 3600, -5, 99}; }

inline Account account() { return {"acc-1", "a@example.com", "https://issuer.example", 1650000000}; }
inline AccountName account_name() { return {"Ann", "Lee"}; }
inline EmailCodeResponse email_code_response() { return {id(0xC0), 1700000500}; }
inline ApprovalRequest approval_request() {
  return {RequestKind::share, id(0xD0), id(0xE0), "acc-2", "b@example.com", 1700000001, 1700090001};
}
inline ShareStatus share_status() { return {id(0xF0), ShareState::not_requested, 1700000002}; }
inline EmailCodeRequest email_code_request() { return {"a@example.com", CodePurpose::reset_password}; }
inline PasswordResetRequest password_reset_request() {
  // A password with a letter outside ASCII; the other secrets here cover a quote and a backslash.
  return {id(0x11), "123456", "a@example.com", secret("n\u00e9w pass")};
}
inline EmailSignUpRequest email_sign_up_request() {
  // The quote inside the password needs escaping, which also has to work for a field held as
  // SecretBytes.
  return {id(0x12), "654321",      "a@example.com", secret("pa\"ss"), "Ann",
          "Lee",    bytes(64, 30), bytes(48, 31),   KeysChoice::reset};
}
inline ProviderSignUpRequest provider_sign_up_request() {
  return {"https://accounts.example", "id.tok", bytes(64, 32), bytes(48, 33), true};
}
// The C++ literal stands for new\one, with a single backslash that JSON has to double again.
inline PasswordChangeRequest password_change_request() { return {secret("old"), secret("new\\one")}; }
inline NameChangeRequest name_change_request() { return {"Ann", "Lee-Smith"}; }

inline FileRules file_rules() { return {true, true, 1800000000, true, true}; }
inline RecipientStatus recipient_status() {
  return {"acc-3", "c@example.com", RecipientState::requested, 1700000003, 1700000004};
}
inline ReceivedFile received_file() {
  return {id(0x13), "acc-4", "d@example.com", 1700000005, RecipientState::opened, 1700000006, 1700000007, true};
}
inline FileStatus file_status() {
  // The time 1800000001 is one more than the one inside file_rules(), so the outer and the nested
  // value can't be confused. The second recipient leaves its optional fields empty, which covers
  // the absent form beside the filled one.
  return {id(0x14),
          "acc-5",
          "e@example.com",
          1700000008,
          1800000001,
          file_rules(),
          true,
          1700000009,
          {recipient_status(), {"acc-6", std::nullopt, RecipientState::not_opened, std::nullopt, std::nullopt}}};
}
inline History history() { return {{file_status()}, {received_file()}}; }
inline PersonalUpload personal_upload() { return {bytes(100, 34), bytes(80, 35), file_rules()}; }
inline UpdateFileRequest update_file_request() {
  // Mixes true and false, unlike file_rules(), so that some swaps among the flags become visible.
  return {true, false, 1800000002, true, false, true, {"acc-7", "acc-8"}};
}

}  // namespace tuq::protocol::wire::samples
