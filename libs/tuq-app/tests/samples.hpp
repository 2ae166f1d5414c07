/*
 * Builds fixed values of the application records for the tests to encode, compare or embed in
 * larger values. The functions share no state and return a new value on each call. Larger samples
 * are made from smaller ones: app_state holds prefs, which holds pending_org, which holds
 * onboard_request, so a change to an inner sample reaches all the outer ones. Many samples list
 * their members by position, so they follow the declaration order of the struct, and two swapped
 * neighbours of the same type would still compile.
 */
#pragma once

// One filled-in value of every record, each member set to something other
// than its default so that a field lost on the way shows.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/local_names.hpp"
#include "tuq/app/open_progress.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/app/state.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/app/update.hpp"
#include "tuq/client/open/file_status.hpp"

namespace tuq::app::samples {

// The cast only views the characters as the unsigned bytes a ByteView takes. The length comes from
// the string_view, so the terminating zero of a literal isn't part of the secret: "123456" gives
// six bytes.
inline crypto::SecretBytes secret_text(std::string_view text) {
  return crypto::SecretBytes(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The mix is meant for coverage and isn't an error a command would give: in ui_error_test.cpp host
// goes with an unavailable server, ours with a wrong recipient and proof with a registration.
// Designated initializers must keep the order in which the struct declares its members.
inline UiError ui_error() {
  return {.kind = "output_exists",
          .message = "/tmp/a already exists",
          .deny_reason = "declined",
          .path = "/tmp/a",
          .exit_code = 2,
          .server = "service",
          .host = "tuq.example.com:8443",
          .io = "no_space",
          .place = "/tmp",
          .answered = true,
          .reason = "bad header",
          .damaged = "folder",
          .addressed_to = "acme",
          .ours = "globex",
          .addressed_kind = "person",
          .addressed_name = "ben@example.net",
          .proof = "dns",
          .sender = "Ben Okafor (ben@example.net)"};
}

inline OpenProgress open_progress() { return {"awaiting_approval", 5, "ann@example.com", "open-1"}; }

// The parentheses in std::string(64, 'a') matter: they give 64 letters, while braces would make a
// string of the two characters with the codes 64 and 'a'. The same holds for the other repeated
// strings below.
inline SetupForm setup_form() {
  return {"https://tuq.example.com:8443", std::string(64, 'a'), "acme", "tuq-desktop", true, "/home/u/Out"};
}

inline OnboardRequest onboard_request() {
  return {"https://tuq.example.com:8443",
          std::string(64, 'b'),
          "acme",
          "Acme Ltd",
          "acme.example",
          "https://idp.acme.example",
          "tuq",
          "roles",
          "https://agent.acme.example",
          true,
          "/srv/out"};
}

inline EmailForm email_form() {
  return {"ann@example.com",    secret_text("correct horse battery"), "Ann", "Lee", std::string(32, 'c'),
          secret_text("123456")};
}

inline PersonalSendRequest personal_send_request() {
  return {"/home/u/report.pdf",       {"bob@example.com", "cy@example.com"}, true, true, 1'900'000'000, true, true,
          "/media/usb/report.pdf.tuq"};
}

inline SendRequest send_request() {
  return {"/home/u/plans",
          "/home/u/plans.tuq",
          "globex",
          "engineers",
          1'900'000'000,
          "confidential",
          "Q3 plans",
          "keychain:acme/00112233445566778899aabbccddeeff",
          true};
}

// The bytes count up from first, so they differ from each other and a swapped or dropped byte
// shows: id(1) gives 1, 2, 3 and so on. The sum is an int and is cast back to one byte, so it
// wraps to 0 after 255.
inline json::Bytes16 id(std::uint8_t first) {
  json::Bytes16 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

inline ExportedKemKey exported_kem_key() {
  return {"aabbccddeeff00112233445566778899", "/keys/acme-aabbccdd.kem.key", "/keys/acme-aabbccdd.kem.pub"};
}

inline PendingOrg pending_org() { return {onboard_request(), "_tuq.acme.example", "tuq-verify=abc", 1'700'000'000}; }

// The values follow the order of the keys in the saved file. ask_presence is optional and written
// as null while unset, so the false here still differs from its default.
inline Prefs prefs() {
  return {{"globex", "initech"},
          "keychain:acme/00112233445566778899aabbccddeeff",
          "engineers",
          pending_org(),
          exported_kem_key(),
          false,
          30,
          true};
}

// The outermost braces are the record, the next pair is the map it holds, and the innermost are
// the id and name pairs.
inline LocalNames local_names() { return {{{std::string(32, 'a'), "a.pdf"}, {std::string(32, 'b'), "b.pdf"}}}; }

// Runs of strings and flags stand side by side here, so a member added in the middle of AppState
// shifts the values after it, and the compiler may accept the shifted list.
inline AppState app_state() {
  return {true,
          "/home/u/.config/tuq/config.toml",
          "configuration error: x",
          "acme",
          "https://tuq.example.com:8443",
          "https://idp.acme.example",
          true,
          "/home/u/TUQ",
          prefs(),
          true,
          "ann@example.com",
          true,
          true,
          true,
          "0.2.0",
          "the previous version's files stayed in /home/u/.quillora.update-Ab12Cd",
          "the update to version 0.2.0 didn't finish before Quillora quit",
          false};
}

inline FileRules file_rules() {
  return {.require_approval = true,
          .one_time = true,
          .expires_at = 1'900'000'000,
          .view_only = true,
          .allow_share_requests = true};
}

// Members are assigned by name, so this sample doesn't depend on their order, and a member not
// named here keeps its default.
inline OrgOverview org_overview() {
  OrgOverview org;
  org.org_id = "acme";
  org.display_name = "Acme Ltd";
  org.domain = "acme.example";
  org.idp_issuer = "https://idp.acme.example";
  org.idp_client_id = "tuq";
  org.group_claim = "roles";
  org.key_agent_url = "https://agent.acme.example";
  org.verified_at = 1'700'000'000;
  org.admins = {{"ann", 1'700'000'001}};
  // The entry for the key is positional. Its last member is an optional left empty, so this sample
  // also carries an absent value beside the filled ones.
  org.keys = {{id(1),
               crypto::KeyKind::MlKem1024P384,
               {1, 2, 3},
               protocol::wire::KeyStatus::retired,
               1'700'000'002,
               1'700'000'003,
               std::nullopt}};
  return org;
}

inline ServiceSummary service_summary() {
  ServiceSummary summary;
  summary.service_id = "tuq-service";
  summary.service_url = "https://tuq.example.com:8443";
  summary.org_id = "acme";
  summary.org_display_name = "Acme Ltd";
  summary.idp_issuer = "https://idp.acme.example";
  summary.can_receive = true;
  return summary;
}

inline AccountInfo account_info() {
  return {"u.0123", "ann@example.com", "Email", "tuq:email", 1'700'000'000, std::string(32, 'c'), std::string(32, 'd'),
          "0a0b"};
}

// The protection text is taken from client::protection_text and not spelled out, so the sample
// follows that function when its wording changes.
inline SealResult send_result() {
  return {
      .path = "/home/u/plans.tuq",
      .artifact_id = std::string(32, 'e'),
      .sender_org = "acme",
      .recipient_org = "globex",
      .service_id = "tuq-service",
      .policy = "engineers",
      .expires_at = 1'900'000'000,
      .signing_key_id = std::string(32, 'f'),
      .registered = true,
      .protection = std::string(client::protection_text(4)),
  };
}

inline RecipientInfo recipient_info() { return {"globex", "Globex", "globex.example", true}; }

inline FileInfo file_info() {
  return {std::string(32, 'e'),
          "acme",
          "Ann <ann@acme.example>",
          "globex",
          {"globex", "initech"},
          "globex",
          true,
          true,
          1'700'000'000,
          1'900'000'000,
          "engineers",
          "tuq-service",
          std::string(client::protection_text(3)),
          true,
          3,
          true,
          "person",
          "ben@example.net"};
}

// In the raw string the quotes, the backslash and the braces are plain characters: the sent name
// is the twelve characters shown, with the escape spelled out, and holds no invisible character
// itself.
inline OpenedItem opened_item() {
  return {"/home/u/TUQ/plans",
          "plans",
          true,
          4096,
          "acme",
          std::string(32, 'e'),
          "confidential",
          "Q3 plans",
          true,
          std::vector<RenamedName>{{.sent = R"("a\u{200b}b")", .placed = "a_b"}}};
}

inline DirectoryEntry directory_entry() { return {"u.0123", "bob@example.com"}; }

inline PasswordStrength password_strength() { return {3, true, {"Add another word or two."}}; }

// The same expiry appears twice, once inside file_rules() and once in the result itself; change
// both together to keep the sample consistent.
inline PersonalSendOutcome personal_send_result() {
  return {
      .path = "/home/u/report.pdf.tuq",
      .artifact_id = std::string(32, 'e'),
      .recipients = {directory_entry(), {"u.0456", "cy@example.com"}},
      .rules = file_rules(),
      .expires_at = 1'900'000'000,
      .protection = std::string(client::protection_text(4)),
  };
}

inline AgentCheck agent_check() {
  return {"https://agent.acme.example", true, "this key agent serves globex", {std::string(32, 'a')}};
}

// Composed wholly of other samples apart from the two strings in the middle. exported_kem_key is
// also part of prefs, so a change to it shows in both records.
inline AdminStatus admin_status() {
  return {org_overview(), agent_check(), std::string(32, 'c'), "the key is gone", exported_kem_key()};
}

inline ProviderInfo provider_info() { return {"Google", "https://accounts.google.com"}; }

inline PersonalSetupInfo personal_setup_info() {
  return {"https://tuq.example.com:8443", true, {provider_info(), {"Email", "tuq:email"}}};
}

// The reference ends in the id given as the second member: the part after "keychain:acme/" is that
// id. prefs and send_request use the same reference.
inline StoredSigningKey stored_signing_key() {
  return {"keychain:acme/00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"};
}

// The inner braces fill a nested record of their own, so the members after platform aren't members
// of the offer itself.
inline UpdateOffer update_offer() {
  return {"0.2.0",
          "Faster opening.",
          1'760'000'000,
          "linux-x86_64",
          {"https://updates.example.com/tuq.deb", 6, std::string(128, 'a'), "sig"}};
}

inline SignInClaims sign_in_claims() {
  return {"ann", "acme", "https://idp.acme.example", "ann@acme.example", {"staff", "eng"}, "mfa", 1'900'000'000};
}

}  // namespace tuq::app::samples
