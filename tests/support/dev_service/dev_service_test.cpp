// The development service program as a person uses it: started, its printed
// settings read, the config.toml it wrote loaded with the client's own reader,
// and real requests made against it: the registry checked with the pinned
// key, a development sign-in, a company key release with that sign-in (refused
// once the sender has recorded and revoked the file), the administration of
// its organisations and the onboarding of a new one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oidc/test_identity_provider.hpp"
#include "protocol/test_service.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/setup/onboard.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/oidc/token_verifier.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/release_exchange.hpp"
#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/protocol/wire/org.hpp"
#include "tuq/protocol/wire/release.hpp"
#include "tuq/protocol/wire/service.hpp"

// Runs the real program as a child process and judges it by its printed lines, its exit status and
// its answers over HTTP. A test first calls settings(), which blocks until the child prints
// "ready"; after that the servers are up and the printed addresses can be used. The test process
// builds organisations and files with the same fixed test keys as the child, so a file made here
// can be released there. The order of requests within a test matters, because the audit trails are
// compared as whole lists. A running child ends with stop(), one that exits by itself with wait().
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program under test, its standard output read line by line.
class DevService {
 public:
  // Starts the child with its standard output on a pipe. When the pipe or the spawn fails, pid_
  // stays or becomes -1 and started() is false, so a test asserts started() before it uses
  // anything else. Standard error is not redirected, so the child's error messages appear in the
  // test's own output.
  explicit DevService(std::vector<std::string> args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The child has no use for the read end; closing it there leaves this process as the reader.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // The program's path becomes argv[0]. It must go in before the pointers below are taken, since
    // an insertion may move the strings.
    args.insert(args.begin(), TUQ_DEV_SERVICE);
    std::vector<char*> argv;
    // The array holds pointers into args, not copies, so args must stay alive and unchanged until
    // posix_spawn has returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1, so anything but 0 means there is no
    // child. pid_ is then set to -1, because its value is unspecified after a failure.
    if (posix_spawn(&pid_, TUQ_DEV_SERVICE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, read() never reports the end of the output. Without
    // this close, line() would wait out its whole limit after the child has exited.
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  // Cleans up when a test leaves early through a failed ASSERT. A child already collected by
  // wait() has pid_ -1 and is skipped, so a process number the system has reused is not signalled.
  ~DevService() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be blocked or handled, so this wait ends soon; it also keeps the dead child
      // from staying behind as a zombie.
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // The next line, without its end; nothing at the end of the output or after
  // the deadline (the start makes slow keys: a loaded machine needs a while).
  std::optional<std::string> line(std::chrono::seconds limit = 120s) {
    // The limit covers the whole call. Output that arrives in pieces does not extend it, and the
    // steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is looked at before the pipe, because one read may bring several lines. With
      // "a=1\nb=2\n" in a single chunk, the first call returns "a=1" and the next returns "b=2"
      // without reading.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time is cut down to whole milliseconds, so less than one millisecond counts
      // as the deadline reached.
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left is worked out
      // again and decides whether to give up.
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // At the end of the output, text without a final newline stays in the buffer and is not
      // returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The "name=value" lines up to "ready".
  std::map<std::string, std::string> settings() {
    // The line is split at its first "=", so a value may contain further ones. A line without "="
    // is passed over, and a repeated name keeps its last value. The limit of line() applies to
    // each line anew, not to the whole start.
    std::map<std::string, std::string> values;
    while (auto text = line()) {
      if (*text == "ready") return values;
      if (const auto eq = text->find('='); eq != std::string::npos) values[text->substr(0, eq)] = text->substr(eq + 1);
    }
    // The output ended or went quiet before "ready". The test is marked as failed but goes on with
    // what was read, so the checks that follow can show which names are there.
    ADD_FAILURE() << "no \"ready\" line";
    return values;
  }

  // Sends the signal and gives the exit status (-1 when it did not exit normally).
  int stop(int signal_number) {
    // Needs a running child. With pid_ at -1, kill() would address every process this user may
    // signal, so stop() must not follow a failed start or an earlier wait().
    kill(pid_, signal_number);
    return wait();
  }
  // Blocks without a time limit until the child exits, so a test calls it when the exit is already
  // due: after a signal, or once the output has ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is collected and its number may be given to another process; -1 tells the
    // destructor there is nothing left to kill.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] bool started() const noexcept { return pid_ > 0; }

 private:
  // Positive while there is a child still to be collected, -1 before a start, after a failed one
  // and after wait().
  pid_t pid_ = -1;
  // The read end of the pipe, owned by this object; -1 when no pipe was made.
  int out_ = -1;
  // What has been read but not yet returned by line(); it carries over from one call to the next.
  std::string buffer_;
};

// mkdtemp writes the chosen name over the six X in place, so it is given a writable string. An
// empty path means the folder could not be made, which callers check before using it.
fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "tuq-dev-service-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  return made != nullptr ? fs::path(made) : fs::path();
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Follows one file from globex to acme through sign-in, release, recording and revocation. Both
// organisations are served because the sender and the recipient have different rights over the
// file.
TEST(DevService, WritesAConfigurationTheClientLoadsAndServesEveryPartOfACompanyOpen) {
  const fs::path folder = fresh_folder();
  ASSERT_FALSE(folder.empty());
  const fs::path config_path = folder / "config.toml";
  // No --port is given, so free ports are taken and tests can run side by side. acme comes first
  // and is therefore the organisation the configuration is written for.
  DevService program({"--config", config_path.string(), "--org", "acme", "--org", "globex"});
  ASSERT_TRUE(program.started());
  auto printed = program.settings();
  // Presence is asserted first because operator[] on the map adds an empty value for a missing
  // name, which would hide a setting that was never printed.
  for (const char* name : {"service_url", "registry_fingerprint", "org_id", "idp_client_id", "idp_issuer",
                           "key_agent_url.acme", "key_agent_url.globex", "config", "signing_key_file"})
    ASSERT_TRUE(printed.contains(name)) << name;
  // The users' groups and each organisation's starting policies, as the README shows them.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"user.alice", "groups finance, staff"},
                                                        {"user.bob", "groups staff"},
                                                        {"user.carol", "groups (none)"},
                                                        {"policy.acme.everyone", "groups staff; users carol"},
                                                        {"policy.acme.finance-only", "groups finance"},
                                                        {"policy.globex.everyone", "groups staff; users carol"},
                                                        {"policy.globex.finance-only", "groups finance"}})
    EXPECT_EQ(printed[name], value) << name;
  EXPECT_TRUE(printed["service_url"].starts_with("http://127.0.0.1:"));
  EXPECT_EQ(printed["org_id"], "acme");
  EXPECT_EQ(printed["idp_client_id"], "tuq-desktop");
  EXPECT_EQ(printed["registry_fingerprint"], tuq::test::test_registry_fingerprint().hex());

  // The file the program reads through TUQ_CONFIG, read by the same reader.
  auto config = tuq::client::load_config(config_path);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->service_url, printed["service_url"]);
  EXPECT_EQ(config->registry_key, printed["registry_fingerprint"]);
  EXPECT_EQ(config->org_id, "acme");
  EXPECT_EQ(config->idp_issuer, printed["idp_issuer"]);
  EXPECT_EQ(config->idp_client_id, "tuq-desktop");
  EXPECT_TRUE(config->dev);

  // The registry, checked with the key the configuration pins.
  auto http = tuq::protocol::build_http_client(config->dev);
  ASSERT_TRUE(http.has_value());
  auto verifier = tuq::client::registry_verifier(*config, *http);
  ASSERT_TRUE(verifier.has_value()) << verifier.error().message();
  auto service_record = tuq::client::lookup_service_record(*verifier);
  ASSERT_TRUE(service_record.has_value()) << service_record.error().message();
  // The size is asserted, not just expected, because the next line reads element 0.
  ASSERT_EQ(service_record->personal_idps.size(), 1U);
  EXPECT_EQ(service_record->personal_idps[0].issuer, printed["idp_issuer"]);
  for (const char* org_id : {"acme", "globex"}) {
    auto org = tuq::client::lookup_org_record(*verifier, org_id);
    ASSERT_TRUE(org.has_value()) << org_id << ": " << org.error().message();
    EXPECT_EQ(org->idp_issuer, printed["idp_issuer"]);
    EXPECT_EQ(org->key_agent_url, printed[std::string("key_agent_url.") + org_id]);
  }

  // The signing key file beside the configuration holds acme's registered key.
  auto key_file = tuq::core::load_signing_secret_file(printed["signing_key_file"]);
  ASSERT_TRUE(key_file.has_value());
  EXPECT_EQ(key_file->owner.text(), "acme");
  auto acme = tuq::client::lookup_org_record(*verifier, "acme");
  ASSERT_TRUE(acme.has_value());
  // The key ID is worked out from the key in the file rather than taken from the file's name, so
  // the comparison shows that the key itself is the registered one.
  const auto file_key_id = tuq::crypto::compute_signing_key_id(key_file->key.public_key()).bytes;
  EXPECT_TRUE(std::ranges::any_of(acme->keys, [&](const auto& entry) { return entry.key_id == file_key_id; }));

  // A development sign-in, verified as the program verifies it.
  const tuq::protocol::ReleaseExchange exchange = tuq::protocol::new_release_session();
  // The nonce is derived from this exchange, so the token requested with it belongs to this
  // release. A token for another exchange would carry another nonce.
  const std::string nonce = tuq::protocol::bind_release_token(exchange);
  auto oidc_http = tuq::oidc::build_http_client(true);
  ASSERT_TRUE(oidc_http.has_value());
  auto starter = tuq::oidc::org_sign_in(*config, *oidc_http, tuq::oidc::DevUserMethod{"bob"});
  ASSERT_TRUE(starter.has_value()) << starter.error().message();
  const tuq::oidc::CancelSignal cancel;
  // Signing in takes two calls: the first takes the nonce and gives back the sign-in, the second
  // runs it with a signal that could cancel it. Nothing cancels it here.
  auto token = (*starter)(nonce)(cancel);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  const tuq::oidc::TokenVerifier token_verifier(*oidc_http);
  auto verified = token_verifier.verify_id_token({config->idp_issuer, config->idp_client_id, "groups"}, *token, nonce);
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  EXPECT_EQ(verified->sub, "bob");
  EXPECT_EQ(verified->email, "bob@example.com");

  // The company key release: the service's share with that token, then the
  // key agent's with the service's grant; both open with the exchange's key.
  const tuq::test::TestArtifact artifact = tuq::test::make_test_artifact(
      tuq::test::test_org("globex"), tuq::test::test_org("acme"), "from globex", "everyone");
  // The artifact was made in this process from test_org() keys. The child builds its organisations
  // with the same function and fixed keys, which is why it can work with a file it has never seen.
  httplib::Client service_client("127.0.0.1", port_of(printed["service_url"]));
  tuq::protocol::wire::ReleaseRequest release;
  release.header_region = artifact.header_region;
  release.trailer = artifact.trailer;
  release.id_token = *token;
  // Only the public half is sent. The private half stays in the exchange, and
  // unwrap_released_share() needs that same exchange to open the answers.
  release.client_key = tuq::crypto::encode_kem_public_key(exchange.release_key.public_key());
  release.txn = exchange.txn;
  const httplib::Headers bearer{{"Authorization", "Bearer " + *token}};
  // The release is judged by the ID token in its body.
  tuq::protocol::wire::ReleaseRequest forged = release;
  // Everything else is valid, the bearer header included, so the 401 can come only from the token
  // in the body.
  forged.id_token = "forged";
  auto refused = service_client.Post("/v1/release", bearer, tuq::json::encode(forged).value(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto released = service_client.Post("/v1/release", bearer, tuq::json::encode(release).value(), "application/json");
  ASSERT_TRUE(released);
  ASSERT_EQ(released->status, 200) << released->body;
  auto service_answer = tuq::json::decode<tuq::protocol::wire::ReleaseResponse>(released->body);
  ASSERT_TRUE(service_answer.has_value());
  EXPECT_TRUE(tuq::protocol::unwrap_released_share(exchange, tuq::format::EnvelopeRole::Service, artifact.artifact_id,
                                                   service_answer->share)
                  .has_value());

  httplib::Client agent_client("127.0.0.1", port_of(printed["key_agent_url.acme"]));
  tuq::protocol::wire::AgentReleaseRequest agent_release;
  agent_release.header_region = artifact.header_region;
  agent_release.id_token = *token;
  agent_release.client_key = release.client_key;
  agent_release.txn = exchange.txn;
  // The agent's request carries the grant from the service's answer, so the service has to be
  // asked first and the two requests cannot change places.
  agent_release.grant = service_answer->grant;
  auto agent_answer_http =
      agent_client.Post("/v1/agent/release", bearer, tuq::json::encode(agent_release).value(), "application/json");
  ASSERT_TRUE(agent_answer_http);
  ASSERT_EQ(agent_answer_http->status, 200) << agent_answer_http->body;
  auto agent_answer = tuq::json::decode<tuq::protocol::wire::AgentReleaseResponse>(agent_answer_http->body);
  ASSERT_TRUE(agent_answer.has_value());
  // The role differs from the one used for the service's share: the two answers are separate
  // shares of one file, and each is opened under its own role.
  EXPECT_TRUE(tuq::protocol::unwrap_released_share(exchange, tuq::format::EnvelopeRole::RecipientOrganization,
                                                   artifact.artifact_id, agent_answer->share)
                  .has_value());

  // The sender's organisation records the file and revokes it; only the
  // sender may, and the service refuses its release from then on.
  tuq::protocol::wire::ArtifactRegistration registration{artifact.header_region, artifact.trailer};
  const std::string body = tuq::json::encode(registration).value();
  // The same body is sent later with the bearer header and accepted, so the missing sign-in is
  // what makes this a 401.
  auto unsigned_in = service_client.Post("/v1/artifacts", body, "application/json");
  ASSERT_TRUE(unsigned_in);
  EXPECT_EQ(unsigned_in->status, 401);
  const auto revoke_path = [&](const std::string& org) {
    return "/v1/admin/orgs/" + org + "/artifacts/" + tuq::crypto::to_hex(artifact.artifact_id) + "/revoke";
  };
  // The file has been released once already but not recorded, and a release does not record it:
  // there is nothing to revoke yet, hence 404.
  auto unrecorded = service_client.Post(revoke_path("globex"), bearer, "null", "application/json");
  ASSERT_TRUE(unrecorded);
  EXPECT_EQ(unrecorded->status, 404);
  auto recorded = service_client.Post("/v1/artifacts", bearer, body, "application/json");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->status, 200) << recorded->body;
  // acme is the recipient. It gets the same 404 as for an unrecorded file, although the bearer may
  // administer acme too.
  auto not_sender = service_client.Post(revoke_path("acme"), bearer, "null", "application/json");
  ASSERT_TRUE(not_sender);
  EXPECT_EQ(not_sender->status, 404);
  // The refused attempt above must have changed nothing, so the file is still released. This is
  // also the second "decryption_authorized" in the trail checked below.
  auto still = service_client.Post("/v1/release", bearer, tuq::json::encode(release).value(), "application/json");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  auto revoked = service_client.Post(revoke_path("globex"), bearer, "null", "application/json");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200) << revoked->body;
  // Exactly the request that was answered with 200 a moment ago, with the same token; only the
  // revocation lies between them.
  auto refused_now = service_client.Post("/v1/release", bearer, tuq::json::encode(release).value(), "application/json");
  ASSERT_TRUE(refused_now);
  EXPECT_EQ(refused_now->status, 403);
  auto error = tuq::json::decode<tuq::protocol::wire::ErrorBody>(refused_now->body);
  ASSERT_TRUE(error.has_value()) << refused_now->body;
  EXPECT_EQ(error->error, tuq::protocol::wire::ErrorCode::expired_or_revoked);

  // The sender's audit trail has each release, the revocation and the refused
  // release, newest first, naming who signed in; the forged release left nothing.
  auto trail = service_client.Get("/v1/admin/orgs/globex/audit?limit=50", bearer);
  ASSERT_TRUE(trail);
  ASSERT_EQ(trail->status, 200) << trail->body;
  auto page = tuq::json::decode<tuq::protocol::wire::AuditPage>(trail->body);
  ASSERT_TRUE(page.has_value()) << trail->body;
  EXPECT_TRUE(page->chain_valid);
  const std::string artifact_hex = tuq::crypto::to_hex(artifact.artifact_id);
  const std::string txn_hex = tuq::crypto::to_hex(exchange.txn);
  std::vector<std::string> file_events;
  for (const auto& entry : page->entries) {
    // The trail covers the whole organisation, so entries that concern another file or none are
    // left out before the order is compared.
    if (entry.artifact_id != artifact_hex) continue;
    file_events.push_back(entry.event);
    EXPECT_EQ(entry.subject, "bob") << entry.event;
    // The transaction is compared for release events alone, since a revocation is an
    // administrator's request and not part of the exchange.
    if (entry.event != "artifact_revoked") {
      EXPECT_EQ(entry.txn, txn_hex) << entry.event;
    }
  }
  // Read from the end: the first release, the release after acme's failed revocation, the
  // revocation by globex, and the release refused after it. Another release request added above
  // would change this list.
  EXPECT_EQ(file_events, (std::vector<std::string>{"revoked_artifact_access", "artifact_revoked",
                                                   "decryption_authorized", "decryption_authorized"}));

  // A second start on other ports would write another configuration: it is
  // refused, and the file is left as it was.
  DevService second({"--config", config_path.string()});
  // Reads until the output ends, so that wait() below meets a child that is finishing. The free
  // ports of the second start differ from those in the file, and without --force such a file is
  // not replaced.
  while (second.line(120s)) {}
  EXPECT_EQ(second.wait(), 1);
  auto unchanged = tuq::client::load_config(config_path);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, *config);

  // One second is enough for a line already printed; the usual limit would hold the test up for
  // two minutes. The child must still be running here for the next line to signal it.
  EXPECT_EQ(program.line(1s), std::nullopt);  // nothing more until stopped
  // The program takes SIGTERM as a request to stop and returns 0 from main. Had the signal killed
  // it, stop() would give -1.
  EXPECT_EQ(program.stop(SIGTERM), 0);
  fs::remove_all(folder);
}

// A release is judged by the recipient organisation's policy named in the
// file, applied to the groups and subject of the signed-in user's ID token.
TEST(DevService, ReleasesOnlyToWhomTheFilesPolicyAllows) {
  const fs::path folder = fresh_folder();
  ASSERT_FALSE(folder.empty());
  DevService program({"--config", (folder / "config.toml").string()});
  ASSERT_TRUE(program.started());
  auto printed = program.settings();
  auto config = tuq::client::load_config(folder / "config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  auto oidc_http = tuq::oidc::build_http_client(true);
  ASSERT_TRUE(oidc_http.has_value());
  httplib::Client service_client("127.0.0.1", port_of(printed["service_url"]));

  // One sign-in against one file: who asks, which policy the file names, and the HTTP status the
  // service must answer with.
  struct Case {
    std::string user;
    std::string policy;
    int status;
  };
  const std::vector<Case> cases{
      {"alice", "finance-only", 200},                               // in finance
      {"bob", "finance-only", 403},                                 // staff only
      {"bob", "everyone", 200},                                     // staff
      {"carol", "everyone", 200},                                   // no group, listed as a user
      {"carol", "finance-only", 403},   {"dave", "everyone", 403},  // any other name: no group, not listed
      {"alice", "no-such-policy", 403},                             // a policy the organisation lacks lets nobody in
  };
  // One file per policy, so users are compared on the same file. A later case with the same policy
  // finds the entry already there and keeps it: seven cases end up with three files.
  std::map<std::string, tuq::test::TestArtifact> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " under " + c.policy);
    auto [file, made] = files.try_emplace(
        c.policy, tuq::test::make_test_artifact(tuq::test::test_org("acme"), tuq::test::test_org("acme"),
                                                "for " + c.policy, c.policy));
    const tuq::test::TestArtifact& artifact = file->second;
    const tuq::protocol::ReleaseExchange exchange = tuq::protocol::new_release_session();
    auto starter = tuq::oidc::org_sign_in(*config, *oidc_http, tuq::oidc::DevUserMethod{c.user});
    ASSERT_TRUE(starter.has_value()) << starter.error().message();
    const tuq::oidc::CancelSignal cancel;
    auto token = (*starter)(tuq::protocol::bind_release_token(exchange))(cancel);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    tuq::protocol::wire::ReleaseRequest release;
    release.header_region = artifact.header_region;
    release.trailer = artifact.trailer;
    release.id_token = *token;
    release.client_key = tuq::crypto::encode_kem_public_key(exchange.release_key.public_key());
    release.txn = exchange.txn;
    // No Authorization header is sent; the ID token in the body is enough for a release.
    auto answer = service_client.Post("/v1/release", tuq::json::encode(release).value(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.status == 403) {
      // The refusal the program shows as "You're not allowed to open this file": the code alone, no detail.
      auto error = tuq::json::decode<tuq::protocol::wire::ErrorBody>(answer->body);
      ASSERT_TRUE(error.has_value()) << answer->body;
      EXPECT_EQ(error->error, tuq::protocol::wire::ErrorCode::not_authorized);
      EXPECT_EQ(error->detail, std::nullopt);
    }
  }

  // The trail names who was refused, and under which policy.
  auto admin = tuq::oidc::org_sign_in(*config, *oidc_http, tuq::oidc::DevUserMethod{"alice"});
  ASSERT_TRUE(admin.has_value());
  const tuq::oidc::CancelSignal cancel;
  // This token is used as a bearer, which the program checks for issue and expiry but not for its
  // nonce, so a fixed text will do.
  auto admin_token = (*admin)("admin-nonce")(cancel);
  ASSERT_TRUE(admin_token.has_value()) << admin_token.error().message();
  auto trail = service_client.Get("/v1/admin/orgs/acme/audit?limit=50", {{"Authorization", "Bearer " + *admin_token}});
  ASSERT_TRUE(trail);
  ASSERT_EQ(trail->status, 200) << trail->body;
  auto page = tuq::json::decode<tuq::protocol::wire::AuditPage>(trail->body);
  ASSERT_TRUE(page.has_value()) << trail->body;
  // A missing subject or reason becomes "?", so that an incomplete entry shows up in the
  // comparison instead of being dropped.
  std::vector<std::string> refused;
  for (const auto& entry : page->entries)
    if (entry.event == "authorization_failure")
      refused.push_back(entry.subject.value_or("?") + " " + entry.reason.value_or("?"));
  // The four refused cases in reverse order, as the trail gives the newest first. A policy that
  // does not exist is told apart from one that does not admit the user, though the client got the
  // same code for both. Reordering the cases above changes this list.
  EXPECT_EQ(refused, (std::vector<std::string>{"alice no policy \"no-such-policy\"", "dave policy \"everyone\"",
                                               "carol policy \"finance-only\"", "bob policy \"finance-only\""}));
  EXPECT_EQ(program.stop(SIGTERM), 0);
  fs::remove_all(folder);
}

// Starts without arguments: the organisation falls back to acme, and no configuration is written,
// so no "config" line may appear.
TEST(DevService, ShowsEmailCodesAndStopsOnInterrupt) {
  DevService program({});
  ASSERT_TRUE(program.started());
  auto printed = program.settings();
  ASSERT_TRUE(printed.contains("service_url"));
  EXPECT_FALSE(printed.contains("config"));
  httplib::Client client("127.0.0.1", port_of(printed["service_url"]));
  tuq::protocol::wire::EmailCodeRequest request;
  // The spaces and capitals are deliberate: the printed line below must show the address trimmed
  // and in lower case.
  request.email = " Carol@Example.com ";
  auto asked = client.Post("/v1/auth/email/code", tuq::json::encode(request).value(), "application/json");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 200) << asked->body;
  // The code is printed after "ready", so settings() has not consumed it and it is the next line.
  auto shown = program.line(30s);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->starts_with("email_code carol@example.com ")) << *shown;
  // The code differs from run to run, so only its length is compared: 29 characters up to the last
  // space and 6 for the code make 35.
  EXPECT_EQ(shown->size(), std::string("email_code carol@example.com 123456").size());
  EXPECT_EQ(program.stop(SIGINT), 0);
}

// dana is in neither the list of development users nor the administrators set at the start, so she
// stands for any name that signs in. The second half uses her same token to register and prove an
// organisation the program did not start with.
TEST(DevService, AdministersItsOrganisationsAndProvesANewOneByASignIn) {
  DevService program({"--org", "acme"});
  ASSERT_TRUE(program.started());
  auto printed = program.settings();
  // Put together from the printed settings, because without --config there is no file to load.
  tuq::client::ClientConfig config;
  config.service_url = printed["service_url"];
  config.registry_key = printed["registry_fingerprint"];
  config.org_id = "acme";
  config.idp_issuer = printed["idp_issuer"];
  config.idp_client_id = printed["idp_client_id"];
  config.dev = true;
  auto oidc_http = tuq::oidc::build_http_client(true);
  ASSERT_TRUE(oidc_http.has_value());
  auto starter = tuq::oidc::org_sign_in(config, *oidc_http, tuq::oidc::DevUserMethod{"dana"});
  ASSERT_TRUE(starter.has_value()) << starter.error().message();
  const tuq::oidc::CancelSignal cancel;
  auto token = (*starter)(std::string(32, 'a'))(cancel);
  ASSERT_TRUE(token.has_value()) << token.error().message();

  // Any signed-in test user administers the organisations it serves.
  httplib::Client service_client("127.0.0.1", port_of(config.service_url));
  const httplib::Headers bearer{{"Authorization", "Bearer " + *token}};
  auto overview_http = service_client.Get("/v1/admin/orgs/acme", bearer);
  ASSERT_TRUE(overview_http);
  ASSERT_EQ(overview_http->status, 200) << overview_http->body;
  auto overview = tuq::protocol::wire::decode_org_overview(overview_http->body);
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(overview->org_id, "acme");
  EXPECT_EQ(overview->idp_issuer, config.idp_issuer);
  EXPECT_EQ(overview->key_agent_url, printed["key_agent_url.acme"]);
  EXPECT_FALSE(overview->keys.empty());
  auto anonymous = service_client.Get("/v1/admin/orgs/acme", httplib::Headers{{"Authorization", "Bearer forged"}});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  // The Administrators tab lists whoever administers, and the trail names
  // who changed what.
  const auto admins = [&] {
    // Reads the overview fetched above, which is a snapshot: erin, added further down, would not
    // appear in it.
    std::vector<std::string> subjects;
    for (const auto& admin : overview->admins) subjects.push_back(admin.subject);
    return subjects;
  };
  const std::vector<std::string> listed = admins();
  EXPECT_NE(std::ranges::find(listed, "dana"), listed.end());
  ASSERT_EQ(
      service_client.Post("/v1/admin/orgs/acme/admins", bearer, R"({"subject":"erin"})", "application/json")->status,
      200);
  ASSERT_EQ(service_client
                .Put("/v1/admin/orgs/acme/policies/interns", bearer, R"({"allow_users":["erin"]})", "application/json")
                ->status,
            200);
  auto acme_trail = service_client.Get("/v1/admin/orgs/acme/audit?limit=50", bearer);
  ASSERT_TRUE(acme_trail);
  auto acme_page = tuq::json::decode<tuq::protocol::wire::AuditPage>(acme_trail->body);
  ASSERT_TRUE(acme_page.has_value()) << acme_trail->body;
  // The subject is the person who made the change, not the one it concerns: both changes are about
  // erin and both must name dana. The policy was set last and so comes first.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (const auto& entry : acme_page->entries)
    if (entry.event == "admin_added" || entry.event == "policy_changed")
      changes.emplace_back(entry.event, entry.subject);
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"policy_changed", "dana"},
                                                                                      {"admin_added", "dana"}}));

  // A new organisation: registered (its TXT record counts as published) and
  // proved only by a token the provider issued.
  tuq::client::OnboardRequest form;
  form.service_url = config.service_url;
  form.registry_key = config.registry_key;
  form.org_id = "initech";
  form.display_name = "Initech";
  form.domain = "initech.example";
  form.idp_issuer = config.idp_issuer;
  form.idp_client_id = config.idp_client_id;
  form.dev = true;
  auto registered = tuq::client::register_org(form);
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  EXPECT_EQ(registered->txt_name, "_tuq-verify.initech.example");
  auto http = tuq::protocol::build_http_client(true);
  ASSERT_TRUE(http.has_value());
  // Tried before the real token, while initech is still unproved, so that the refusal cannot be
  // put down to an earlier success.
  EXPECT_FALSE(tuq::client::prove_org(*http, config.service_url, "initech", "forged").has_value());
  // The token from the first sign-in serves again: the program asks that its provider issued it
  // for this client and that it has not expired.
  auto proved = tuq::client::prove_org(*http, config.service_url, "initech", *token);
  ASSERT_TRUE(proved.has_value()) << proved.error().message();

  config.org_id = "initech";
  // The full key accompanies the fingerprint, as in the configuration the program writes. It can
  // be taken from this process because the service signs with the same fixed test key.
  config.registry_public = tuq::crypto::to_hex(tuq::test::test_service_keys().registry_key.public_key().encoded());
  auto verifier = tuq::client::registry_verifier(config, *http);
  ASSERT_TRUE(verifier.has_value()) << verifier.error().message();
  auto record = tuq::client::lookup_org_record(*verifier, "initech");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->display_name, "Initech");
  EXPECT_EQ(record->idp_issuer, config.idp_issuer);
  auto initech = service_client.Get("/v1/admin/orgs/initech", bearer);
  ASSERT_TRUE(initech);
  ASSERT_EQ(initech->status, 200) << initech->body;
  // The program's proof check returns the token's subject, and that person is the new
  // organisation's first administrator. at(0) throws on an empty list instead of reading past it.
  EXPECT_EQ(tuq::protocol::wire::decode_org_overview(initech->body)->admins.at(0).subject, "dana");
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// The arguments are read before any server is started, so these children end at once and never
// print "ready".
TEST(DevService, RefusesBadArgumentsWithTheReason) {
  struct Case {
    std::vector<std::string> args;
  };
  // In turn: not digits, a port of zero, an ID with characters not allowed, the prefix kept for
  // personal accounts, --force without --config, --config without its value, and an unknown
  // argument. --force alone is refused only after all arguments are read, since --config may
  // follow it.
  for (const Case& c : std::vector<Case>{{{"--port", "seventy"}},
                                         {{"--port", "0"}},
                                         {{"--org", "Not An Id"}},
                                         {{"--org", "u.someone"}},
                                         {{"--force"}},
                                         {{"--config"}},
                                         {{"--what"}}}) {
    SCOPED_TRACE(c.args.front());
    DevService program(c.args);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.line(30s), std::nullopt);  // nothing on standard output
    // 2 stands for a usage error and 1 for a failure to write the files, so this also shows that
    // the arguments were the cause.
    EXPECT_EQ(program.wait(), 2);
  }
}

}  // namespace
