#pragma once

// An in-process double of the service, of an organisation's key agent and of
// the update endpoint, served over plain HTTP on 127.0.0.1 at an ephemeral
// port (a client built with dev = true reaches it).
//
//   tuq::test::TestService service;                   // started
//   service.add_org(tuq::test::test_org("acme"));     // registry record + key agent key
//   auto client = tuq::protocol::build_http_client(true);
//   tuq::protocol::fetch_org_record(*client, service.base_url(), "acme", service.registry_public_key());
//   service.requests();                                // what the client sent
//
// Every route can be scripted: replies queued for a method and path (exact
// status, body bytes, delay) are served first, in order; when they are used up
// the route's own behaviour answers again. Every request is logged.
//
// The keys are made once per test process from fixed seeds, and records are
// signed once per distinct content: SLH-DSA signing is slow. Records carry
// `issued_at` = the process's start time unless a test sets another (the
// service's own move on while the process runs: `default_issued_at`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuq/core/artifact.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/signature.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/release_manifest.hpp"
#include "tuq/protocol/service_record.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/release.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::test {

// ---- keys and signed records ----

struct TestServiceKeys {
  crypto::SigningSecretKey registry_key;  // "ed25519-mldsa87-slhdsa"
  crypto::KemSecretKey service_kem_key;   // "mlkem1024-p384"
  crypto::SigningSecretKey grant_key;     // "ed25519-mldsa87-slhdsa"
  crypto::SigningSecretKey release_key;   // the release-signing key of updates
  std::string service_id;                 // "tuq-test-service"
};

// Made once per process.
const TestServiceKeys& test_service_keys();
crypto::KeyFingerprint test_registry_fingerprint();
// The release-signing key's fingerprint as 64 lower-case hex digits (the pin).
std::string test_release_fingerprint();

// The start of the test process: the default `issued_at` of every record.
std::int64_t process_start_time();

// A purpose signature by `key`, computed once per (key, purpose, payload) in
// the process.
crypto::Bytes cached_signature(const crypto::SigningSecretKey& key, crypto::SignaturePurpose purpose,
                               crypto::ByteView payload);

// Signed forms under the registry key (purposes Registry and Service) and the
// release key (ReleaseManifest). The record bytes are the compact JSON the
// wire writer gives for the record.
protocol::wire::SignedOrgRecord sign_org_record(const protocol::OrgRecord& record);
protocol::wire::SignedOrgRecord sign_org_record_bytes(std::string record_json);
protocol::wire::SignedServiceRecord sign_service_record(const protocol::ServiceRecord& record);
protocol::wire::SignedServiceRecord sign_service_record_bytes(std::string record_json);
protocol::wire::SignedReleaseManifest sign_release_manifest_bytes(std::string payload);
protocol::wire::SignedReleaseManifest sign_release_manifest(const protocol::ReleaseManifest& manifest);

// The service record the test service serves (v 4, its keys, no providers).
protocol::ServiceRecord test_service_record(std::int64_t issued_at = process_start_time());

// ---- organisations and accounts ----

// An organisation (or personal account) of the registry, with the secret of
// its active "mlkem1024-p384" key, which its key agent holds.
struct TestOrg {
  protocol::OrgRecord record;
  std::shared_ptr<const crypto::KemSecretKey> kem_key;
  std::shared_ptr<const crypto::SigningSecretKey> signing_key;  // the senders' key, of suite "TUQ-2"
};

// A company record (v 4, issued at process start) with one active
// "mlkem1024-p384" key and one active signing key of suite "TUQ-2", made
// from seeds derived from the id (the same id gives the same keys).
TestOrg test_org(std::string org_id);
// A personal account's record with kind "personal" and the address.
TestOrg test_account(std::string account_id, std::string email);

// ---- protected files ----

struct TestArtifact {
  crypto::Bytes file;           // the whole .tuq file
  crypto::Bytes header_region;  // preamble and header body
  crypto::Bytes trailer;        // the encoded trailer
  std::array<std::uint8_t, 16> artifact_id{};
};

// How a test packs a "TUQ-2" file from `sender` to `recipient` under the
// recipient's policy `policy`, its service envelope sealed to the test
// service's key, made now with a one-file manifest "test.txt" of `size`
// bytes; the choices a test varies (times, view only, the manifest) are
// then its own to set, by name.
core::PackRequest test_pack_request(const TestOrg& sender, const TestOrg& recipient, std::uint64_t size,
                                    std::string_view policy = "default");
// Packs `content` with `request` into a new file at `path`, replacing one there.
void write_test_file(const core::PackRequest& request, std::string_view content, const std::filesystem::path& path);

// A "TUQ-2" file from `sender` to `recipient` under the recipient's policy
// `policy`, its service envelope sealed to the test service's key.
TestArtifact make_test_artifact(const TestOrg& sender, const TestOrg& recipient, std::string_view content,
                                std::string_view policy = "default");

// ---- the servers ----

struct ScriptedReply {
  std::uint16_t status = 200;
  std::string body;  // sent byte for byte
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the reply is sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The status line and headers go out, then the connection closes before
  // any of the body: the reply is lost after the request was handled.
  bool cut_off = false;
};

// Whether the ID token in an organisation release's body may release the
// shares of the exchange it names (the release key and txn in the same body).
using ReleaseTokenCheck =
    std::function<bool(const std::string& id_token, crypto::ByteView client_key, crypto::ByteView txn)>;

// A reply with the JSON content type.
ScriptedReply scripted(std::uint16_t status, std::string body, std::chrono::milliseconds delay = {});

// How the signature headers of a request checked out.
enum class SignatureCheck : std::uint8_t {
  Unsigned,        // no tuq-* header at all
  Valid,           // five headers; the canonical text verifies under the account's key
  Incomplete,      // some of the five headers missing or malformed
  UnknownAccount,  // no key registered for the account and key id
  Invalid,         // the signature does not verify
  Stale,           // valid, but its time lies outside the accepted window
  Replayed,        // valid, but its nonce was used before
};

// How far a signed request's time may stand from the service's clock.
inline constexpr std::int64_t signed_request_window_seconds = 300;

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query exactly as received
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, sorted by name
  std::string body;
  SignatureCheck signature = SignatureCheck::Unsigned;
  int remote_port = 0;  // the client's side of the connection: equal ports mean a reused connection

  // The first value of the header (name in any case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  [[nodiscard]] std::string path() const;
};

// What a route handler answers.
struct RouteReply {
  std::uint16_t status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The common part: an HTTP server on 127.0.0.1, the script and the log.
class LoopbackServer {
 public:
  LoopbackServer();
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  // Replies for the method and path (without query), served before the
  // route's own behaviour, one per request, in order.
  void script(std::string method, std::string path, std::vector<ScriptedReply> replies);
  void clear_scripts();

  // Requests for the method and path are answered by their script or their
  // route as usual (what the route records is recorded), but each answer is
  // held back until release_held() or the server stops: the client waits for
  // a reply the service has already acted on.
  void hold_replies(std::string method, std::string path);
  // The next `count` requests for the method and path are handled by their
  // route (what it records is recorded), then the connection closes after
  // the status line: the reply is lost.
  void cut_off_replies(std::string method, std::string path, int count = 1);
  // The service's clock as its replies' Date header says it: this
  // computer's unless set.
  void set_clock(std::int64_t now);
  // Whether a held answer waits, within `deadline`.
  [[nodiscard]] bool wait_for_held(std::chrono::milliseconds deadline) const;
  // Sends the held answers and holds none from now on.
  void release_held();

  // Every request received so far, in order of arrival.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Those for one method and path (without query).
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();
  // The connections the logged requests came over (their distinct client
  // ports). The server keeps a connection open for up to 1000 requests and
  // 5 s between them, as nginx does by default, and serves 16 at once.
  [[nodiscard]] std::size_t connections() const;

  // Account keys that signed requests are checked against.
  void add_account_key(std::string account, const crypto::SigningPublicKey& key);
  void remove_account_keys(std::string_view account);

 protected:
  // The route's own answer; 404 with an error body when there is none.
  virtual RouteReply route(const RecordedRequest& request) = 0;
  // Starts serving on the port (0: an ephemeral one); called by the derived
  // constructors once routes are ready.
  void start(std::uint16_t port = 0);
  // Stops serving and waits for the server thread (idempotent).
  void stop();

  mutable std::mutex mutex_;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// {"error": code, "detail": detail}.
std::string error_body(std::string_view code, std::optional<std::string_view> detail = std::nullopt);

// A JSON answer, and a refusal with the service's error body.
inline RouteReply reply_json(std::string body, std::uint16_t status = 200) {
  return {status, std::move(body), "application/json"};
}
inline RouteReply reply_json(json::Result<std::string> body) { return reply_json(std::move(body).value()); }
inline RouteReply refuse(std::uint16_t status, std::string_view code,
                         std::optional<std::string_view> detail = std::nullopt) {
  return reply_json(error_body(code, detail), status);
}

class PersonalService;  // protocol/test_service_personal.hpp
class AdminService;     // protocol/test_service_admin.hpp

// Whether the token of an "Authorization: Bearer" header is accepted.
using BearerCheck = std::function<bool(std::string_view token)>;

// Who a token signs in (its subject), for the audit trail.
using TokenSubject = std::function<std::optional<std::string>(std::string_view token)>;

// The fixed token, or the check when there is one.
bool bearer_accepted(const RecordedRequest& request, const std::string& token, const BearerCheck& check);

// What the service reads from an ID token's claims when it applies an
// organisation's policy: the subject, the "groups" claim and "acr".
struct TokenClaims {
  std::string subject;
  std::vector<std::string> groups;
  std::optional<std::string> acr;
};
// The claims of a JWT's payload, unverified (the release's token check has
// already judged the token); nothing when the token is not a JWT or has no subject.
std::optional<TokenClaims> read_token_claims(std::string_view id_token);

// Whether `policy` lets the signed-in person open a file of the organisation
// made at `created_at`, at `now`: listed as a user or in an allowed group, and
// every further condition (sign-in strength, access window, file age) holds.
bool policy_allows(const protocol::wire::Policy& policy, const TokenClaims& claims, std::int64_t created_at,
                   std::int64_t now);

// The service: description, record, registry, directory, release (bearer and
// personal), the update manifest under "/v1/updates/manifest", and the
// personal-account routes of PersonalService. A release of a file for an
// organisation administered here applies that organisation's policy named in
// the file to the ID token's claims; a file whose policy is missing, or a
// person it does not allow, is refused ("not_authorized", 403). A company file recorded with
// POST "/v1/artifacts" can be revoked by its sender's organisation (POST
// "/v1/admin/orgs/{org}/artifacts/{id}/revoke", bearer); its release is
// refused from then on ("expired_or_revoked"). Releases, refused releases of
// a revoked file and revocations are written to the sending organisation's
// audit trail when that organisation is administered here.
class TestService final : public LoopbackServer {
 public:
  // On an ephemeral port, or on the given one (a program that must be found
  // again after a restart).
  TestService();
  explicit TestService(std::uint16_t port);
  ~TestService() override;

  [[nodiscard]] const crypto::SigningPublicKey& registry_public_key() const;

  // Registers the record (served signed under "/v1/registry/orgs/{id}") and,
  // for a personal record with an address, its directory entry. The org's
  // signing key becomes an account key for signed requests.
  void add_org(const TestOrg& org);
  // `issued_at` of the service record and of the registry records served
  // from now on.
  void set_issued_at(std::int64_t issued_at);
  // The `issued_at` of the records served at `now` while no test has set
  // one: the process's start, moved on to `now` once records issued then
  // would stay fresh for less than 600 s more, so that a process running for
  // hours is still served fresh records (each move signs them anew).
  [[nodiscard]] std::int64_t default_issued_at(std::int64_t now);
  // Signs, now, the records the service serves (its own and each
  // organisation's), which the first request for each would otherwise wait
  // for: SLH-DSA signing takes a while. A benchmark calls it before each
  // timed run, so that the run is not charged for it.
  void sign_records();
  // The manifest served under "/v1/updates/manifest" (404 until set).
  void set_release_manifest(protocol::wire::SignedReleaseManifest manifest);
  // How many personal release requests of one txn are answered "pending"
  // before the share is released (0 by default).
  void set_pending_rounds(int rounds);
  // The id token a bearer request must carry ("test-id-token" by default).
  void set_bearer_token(std::string token);
  // Replaces the fixed token: a bearer request passes when the check accepts its token.
  void set_bearer_check(BearerCheck check);
  // Accounts, codes, sent files, approvals, receipts and share requests.
  [[nodiscard]] PersonalService& personal();
  // How the ID token in a release's body is judged; by default it must equal the bearer token.
  void set_release_token_check(ReleaseTokenCheck check);
  // Names the person of each audit entry; without it entries name nobody.
  void set_token_subject(TokenSubject subject);
  // Organisation registration, its proof, and the administration routes.
  [[nodiscard]] AdminService& admin();

 protected:
  RouteReply route(const RecordedRequest& request) override;

 private:
  RouteReply release(const RecordedRequest& request);
  RouteReply record_artifact(const RecordedRequest& request);
  RouteReply revoke_artifact(const RecordedRequest& request);
  [[nodiscard]] bool bearer_ok(const RecordedRequest& request);
  [[nodiscard]] std::optional<std::string> subject_of(std::string_view token) const;
  void audit(const std::string& org_id, std::string event, std::optional<std::string> subject, std::string artifact_id,
             std::optional<std::string> txn, std::optional<std::string> reason = std::nullopt);
  ReleaseTokenCheck release_token_check_;
  TokenSubject token_subject_;
  RouteReply personal_release(const RecordedRequest& request);

  std::map<std::string, TestOrg> orgs_;
  std::map<std::string, std::string> directory_;  // lower-cased address -> account id
  std::optional<protocol::wire::SignedReleaseManifest> manifest_;
  std::optional<std::int64_t> issued_at_;
  std::int64_t default_issued_at_ = process_start_time();
  [[nodiscard]] std::int64_t refreshed_issued_at(std::int64_t now);  // with mutex_ held
  std::map<std::string, int> pending_seen_;                          // txn hex -> pending answers given
  std::map<std::string, std::string> recorded_;                      // artifact id hex -> sender organisation
  std::set<std::string> revoked_;                                    // artifact ids hex
  int pending_rounds_ = 0;
  std::string bearer_token_ = "test-id-token";
  BearerCheck bearer_check_;
  std::unique_ptr<PersonalService> personal_;
  std::unique_ptr<AdminService> admin_;
};

// An organisation's key agent: "/v1/agent/keys" and "/v1/agent/release",
// opening the recipient-organisation envelope with the org's key.
class TestKeyAgent final : public LoopbackServer {
 public:
  explicit TestKeyAgent(TestOrg org, std::uint16_t port = 0);
  ~TestKeyAgent() override;
  void set_bearer_token(std::string token);
  void set_release_token_check(ReleaseTokenCheck check);
  void set_bearer_check(BearerCheck check);
  // A further key the agent says it holds (after the org's own), as after
  // its administrator installed a new key file.
  void add_key(const crypto::KemPublicKey& key);

 protected:
  RouteReply route(const RecordedRequest& request) override;

 private:
  TestOrg org_;
  std::vector<protocol::wire::AgentKey> extra_keys_;
  std::string bearer_token_ = "test-id-token";
  ReleaseTokenCheck release_token_check_;
  BearerCheck bearer_check_;
};

// Opens the envelope of `role` in the header region with `key` and seals the
// share to the release key, bound to the file, the txn and the role.
std::optional<protocol::wire::SealedShare> release_share(crypto::ByteView header_region, format::EnvelopeRole role,
                                                         const crypto::KemSecretKey& key, crypto::ByteView client_key,
                                                         crypto::ByteView txn);

}  // namespace tuq::test
