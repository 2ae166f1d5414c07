/*
 * Opens protected files as an organisation against a loopback service, key agent, identity
 * provider and browser, and checks what opens, what is refused, how far the open got and what it
 * says. A test seals a file the ordinary way or packs one with chosen header values, opens it, and
 * then looks at the error, the stages reported, the sign-ins counted and the requests the servers
 * recorded. Scripted replies, replaced registry records and a shifted service clock make a chosen
 * step fail. Stages are cleared by the fixture's open, while the sign-in count runs on through a
 * test, so its expected values are cumulative.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>

#include "client/checked_file.hpp"
#include "client/fault_shim.hpp"
#include "oidc/test_browser.hpp"
#include "oidc/test_identity_provider.hpp"
#include "org_fixture.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/open/org_open.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/service/session.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/envelope.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/sign_in.hpp"

namespace tuq::client {
namespace {

using testing::names_in;
using testing::read_text;
using testing::token_bound_to_exchange;
using testing::tree_of;
using testing::write_text;

// Adds a provider, a browser and a record of each open to the exchange. The callbacks given to an
// open write to stages and sign_ins through this, so the fixture has to outlive the open.
class OrgOpen : public testing::OrgExchange {
 protected:
  // Both servers start out checking that the token is bound to the exchange; tests that need a
  // refusal swap the service's check for one that always says no.
  OrgOpen() {
    service.set_release_token_check(token_bound_to_exchange);
    agent.set_release_token_check(token_bound_to_exchange);
  }

  // Protects the input through the real sending path, addressed to acme. A failure is recorded and
  // gives an empty path, so the test fails at this point even though it runs on.
  std::filesystem::path sealed(const std::filesystem::path& input) {
    ServiceClient sending = client_for("sender-co");
    auto result = seal_file(sending, seal_request(input, sender_key()));
    EXPECT_TRUE(result) << result.error().message();
    // Forgets the requests that sealing made, so later assertions count only those of the open.
    service.clear_requests();
    return result ? result->path : std::filesystem::path();
  }

  // A file from the sender to acme with the given header choices.
  std::filesystem::path packed(const std::string& name, std::optional<std::int64_t> expires_at, bool view_only,
                               std::string service_id = test::test_service_keys().service_id) {
    // The 4 is the length of the payload "note" and has to agree with the manifest below.
    core::PackRequest request = test::test_pack_request(sender, recipient, 4);
    request.service_id = *format::Identifier::parse(service_id);
    // Created a minute ago, so that an expiry of now or 30 seconds ago still lies after the
    // creation time.
    request.created_at = unix_now() - 60;
    request.expires_at = expires_at;
    request.view_only = view_only;
    request.manifest = core::make_single_file_manifest("note.txt", 4);
    const auto path = scratch / (name + ".tuq");
    test::write_test_file(request, "note", path);
    return path;
  }

  // Gives the callback that an open calls for its token. The configuration is captured by copy, so
  // the callback does not depend on the argument living on.
  ReleaseSignIn browser_sign_in(const ClientConfig& config) {
    return [this, config](std::string nonce) -> std::expected<std::string, ClientError> {
      // Counted before anything can fail, so an attempt that ends in an error is seen as well.
      ++sign_ins;
      auto starter = oidc::org_sign_in(config, *oidc::build_http_client(true), oidc::BrowserMethod{browser.opener()});
      if (!starter) return std::unexpected(starter.error());
      oidc::SignInTask task = (*starter)(std::move(nonce));
      return task(cancel);
    };
  }

  // The open of the file the person was shown the check of: by default the
  // one at the path.
  std::expected<OpenedFile, ClientError> open(const std::filesystem::path& file, const ClientConfig& config,
                                              std::optional<CheckedArtifactId> checked = std::nullopt) {
    // Without this the stages of an earlier open in the same test would be taken for those of this
    // one.
    stages.clear();
    auto http = protocol::build_http_client(true);
    // The checked identity is separate from the path: given the identity of another file, the open
    // has to refuse what it finds at the path.
    return open_org_file(config, *http, file, checked.value_or(test::checked_id_of(file)),
                         OpenTarget{scratch / "opened"}, browser_sign_in(config),
                         [this](const OpenStage& stage) { stages.push_back(stage); });
  }
  std::expected<OpenedFile, ClientError> open(const std::filesystem::path& file) {
    return open(file, recipient_config());
  }

  ClientConfig recipient_config() const { return config_for("acme", idp.issuer()); }

  // The stages reached, by their index in the variant.
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const OpenStage& reached : stages) out.push_back(reached.index());
    return out;
  }

  // A refusal may come before or after the destination is created, so a missing folder and an
  // empty one both pass; a leftover temporary file does not.
  void expect_nothing_opened() {
    if (std::filesystem::exists(scratch / "opened")) {
      EXPECT_TRUE(names_in(scratch / "opened").empty());
    }
  }

  oidc::test::TestIdentityProvider idp;
  oidc::test::TestBrowser browser;
  oidc::CancelSignal cancel;
  std::vector<OpenStage> stages;
  int sign_ins = 0;
};

// Positions of the alternatives in the OpenStage variant, compared with index(). Reordering the
// variant would change their meaning without a compile error, so the two must be kept in step.
// Position 5 has no name here because no test expects it.
constexpr std::size_t verifying = 0, signature_valid = 1, connecting = 2, authenticating = 3,
                      checking_authorization = 4, access_approved = 6, decrypting = 7;

TEST_F(OrgOpen, AFileOpensThroughTheServiceAndTheKeyAgent) {
  write_text(scratch / "in" / "report.pdf", "quarterly numbers");
  const auto file = sealed(scratch / "in" / "report.pdf");
  auto opened = open(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path, scratch / "opened" / "report.pdf");
  EXPECT_EQ(read_text(opened->path), "quarterly numbers");
  EXPECT_EQ(opened->sender, "sender-co");
  EXPECT_EQ(opened->manifest.files.front().name, "report.pdf");
  // Comparing the whole listing, not just looking for the file, shows that no temporary file stays
  // beside it.
  EXPECT_EQ(names_in(scratch / "opened"), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{verifying, signature_valid, connecting, authenticating,
                                               checking_authorization, access_approved, decrypting}));
  EXPECT_EQ(std::get<stage::SignatureValid>(stages[1]).sender, "sender-co");
  EXPECT_EQ(sign_ins, 1);

  // The token goes in the bodies only, to the service and to this organisation's key agent.
  const auto to_service = service.requests_to("POST", "/v1/release");
  const auto to_agent = agent.requests_to("POST", "/v1/agent/release");
  ASSERT_EQ(to_service.size(), 1u);
  ASSERT_EQ(to_agent.size(), 1u);
  EXPECT_FALSE(to_service[0].header("authorization"));
  EXPECT_FALSE(to_agent[0].header("authorization"));
  auto release = json::decode<protocol::wire::ReleaseRequest>(to_service[0].body);
  auto agent_release = json::decode<protocol::wire::AgentReleaseRequest>(to_agent[0].body);
  ASSERT_TRUE(release && agent_release);
  // Service and agent must receive the same token and transaction, as each checks the binding on
  // its own.
  EXPECT_EQ(release->id_token, agent_release->id_token);
  EXPECT_EQ(release->txn, agent_release->txn);
  EXPECT_TRUE(token_bound_to_exchange(release->id_token, release->client_key, release->txn));

  // A second open of the same file needs a sign-in of its own and never replaces the first result.
  auto again = open(file);
  ASSERT_FALSE(again);
  // The sign-in count below rises to 2, so the result already in place ends this open only after a
  // second sign-in.
  EXPECT_EQ(again.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(sign_ins, 2);
  EXPECT_EQ(names_in(scratch / "opened"), std::vector<std::string>{"report.pdf"});
}

// A protected file that cannot be read says nothing about its bytes: every
// failed read of it, in the header pass, the verification or the decryption,
// is the user's file named, never a rejected file.
TEST_F(OrgOpen, EveryFailedReadOfTheFileIsAnIoErrorNamingIt) {
  // Long enough that reading the protected file takes more than a single read.
  write_text(scratch / "in" / "report.pdf", std::string(300000, 'r'));
  const auto file = sealed(scratch / "in" / "report.pdf");
  // The tail is the system's own text for EIO, the error injected below.
  const std::string expected = "reading " + file.string() + ": Input/output error";
  unsigned failed_opens = 0;
  // Each round lets one more read succeed before the failure: skip = 0 breaks the first read, skip
  // = 1 the second. The loop ends with the first round in which no read failed, so each read of
  // the open has had its turn by then.
  for (unsigned skip = 0;; ++skip) {
    // Keeps the loop finite should an open go on meeting failures forever.
    ASSERT_LT(skip, 400u) << "the open never got past the injected failures";
    std::expected<OpenedFile, ClientError> opened;
    unsigned failed_reads = 0;
    {
      // The protected file lies beside its input in scratch/in, so its reads are the ones hit. The
      // shim lives only in this block, which keeps the checks after it on normal reads, and its
      // count has to be taken before it goes.
      const test::FaultShim fault(test::FaultCall::read, scratch / "in", EIO, skip);
      opened = open(file);
      failed_reads = fault.failed();
    }
    // No failure was injected this time, so the open must succeed. It would also stumble here if
    // an earlier failed round had left a result at the destination.
    if (failed_reads == 0) {
      ASSERT_TRUE(opened) << opened.error().message();
      break;
    }
    SCOPED_TRACE("the read after " + std::to_string(skip) + " good ones failed");
    ++failed_opens;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ClientErrorKind::Io) << opened.error().message();
    EXPECT_EQ(opened.error().message(), expected);
    expect_nothing_opened();
  }
  // The header pass, the verification and the decryption each read it.
  EXPECT_GE(failed_opens, 3u);
}

TEST_F(OrgOpen, AFolderOpensAsTheFolderThatWasSent) {
  write_text(scratch / "in" / "project" / "B.txt", "upper");
  write_text(scratch / "in" / "project" / "a.txt", "lower");
  write_text(scratch / "in" / "project" / "sub" / "c.bin", std::string(70000, 'c'));
  // No file lies below this folder, so it arrives only if it is recorded in its own right.
  std::filesystem::create_directories(scratch / "in" / "project" / "empty");
  const auto file = sealed(scratch / "in" / "project");
  auto opened = open(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path, scratch / "opened" / "project");
  // A folder travels as one zip entry marked by its content type. The manifest keeps the archive's
  // name, while the result is the unpacked folder and, as the listing at the end shows, no archive
  // beside it.
  EXPECT_EQ(opened->manifest.files.front().name, "project.zip");
  EXPECT_EQ(opened->manifest.files.front().content_type, std::string(core::folder_content_type));
  EXPECT_EQ(tree_of(opened->path), tree_of(scratch / "in" / "project"));
  EXPECT_EQ(read_text(opened->path / "sub" / "c.bin"), std::string(70000, 'c'));
  EXPECT_EQ(names_in(scratch / "opened"), std::vector<std::string>{"project"});
}

TEST_F(OrgOpen, ChecksBeforeAnySignIn) {
  write_text(scratch / "in" / "a.txt", "x");
  const auto file = sealed(scratch / "in" / "a.txt");
  struct Case {
    std::string label;
    // Called only when the case runs, so the times in the header are taken just before the open
    // and not while the table is built.
    std::function<std::filesystem::path()> make;
    std::string text;
    std::vector<std::size_t> reached;
    // The file whose check the person was shown, when not the one opened.
    std::optional<std::filesystem::path> checked = std::nullopt;
  };
  // View-only and expiry are judged as soon as the signature holds, before any connection. A wrong
  // service is found one stage later, after connecting begins.
  const std::vector<std::size_t> to_signature = {verifying, signature_valid};
  const Case cases[] = {
      {"expired now", [&] { return packed("expired", unix_now(), false); }, "artifact expired", to_signature},
      {"view-only", [&] { return packed("view", std::nullopt, true); },
       "artifact rejected: this file is view-only: it can be shown only to a personal account in the app",
       to_signature},
      // What the recipient's kind requires is told before the expiry.
      {"view-only and expired", [&] { return packed("view-expired", unix_now() - 30, true); },
       "artifact rejected: this file is view-only: it can be shown only to a personal account in the app",
       to_signature},
      {"other service",
       [&] { return packed("other", std::nullopt, false, "other-service"); },
       "artifact rejected: this file is managed by other-service, not " + test::test_service_keys().service_id,
       {verifying, signature_valid, connecting}},
      {"altered",
       [&] {
         // Flipping one bit always changes the byte and keeps the length. Which check trips
         // depends on what lies in the middle of the file, so the expected text is left empty and
         // only the kind and the stage are compared.
         std::string bytes = read_text(file);
         bytes[bytes.size() / 2] ^= 0x20;
         write_text(scratch / "altered.tuq", bytes);
         return scratch / "altered.tuq";
       },
       "",
       {verifying}},
      // Put at the path after the person saw the check of the first one: a
      // valid file of the same sender, but not the one agreed to.
      {"another file of the sender",
       [&] { return packed("another", std::nullopt, false); },
       "this file changed after it was checked: check it again",
       {verifying},
       file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path made = c.make();
    // Normally the identity of the file just made. The last case passes that of the first file
    // instead, which stands for a person who saw the check of one file and then found another at
    // its path.
    auto opened = open(made, recipient_config(), test::checked_id_of(c.checked.value_or(made)));
    ASSERT_FALSE(opened);
    if (!c.text.empty()) {
      EXPECT_EQ(opened.error().message(), c.text);
    }
    const ClientErrorKind kind = opened.error().kind();
    EXPECT_TRUE(kind == ClientErrorKind::Artifact || kind == ClientErrorKind::Expired ||
                kind == ClientErrorKind::FileChanged);
    EXPECT_EQ(kinds(), c.reached);
    expect_nothing_opened();
  }
  // The counter is not reset between cases, so zero here covers all of them.
  EXPECT_EQ(sign_ins, 0);
  EXPECT_TRUE(service.requests_to("POST", "/v1/release").empty());
}

// Once the check has begun, the open reads only the file it opened: another
// valid file of the sender renamed over the path at any later step is never
// read in its place, and the checked file is decrypted under its own name.
// A change made in place to the checked bytes is tampering, refused as such.
TEST_F(OrgOpen, AFileRenamedOverOnceItsCheckBeganIsNotReadInItsPlace) {
  write_text(scratch / "in" / "report.pdf", "quarterly numbers");
  const auto checked = sealed(scratch / "in" / "report.pdf");
  const auto another = packed("another", std::nullopt, false);
  // Renaming puts another file behind the name and leaves the opened one alone, while a change in
  // place alters the very bytes the open is reading.
  enum class Change { renamed_over, changed_in_place };
  // "at" is the index of the stage whose report triggers the change.
  struct Case {
    const char* what;
    std::size_t at;
    Change change;
  };
  const Case cases[] = {
      {"renamed over as the signature is found valid", signature_valid, Change::renamed_over},
      {"renamed over while connecting", connecting, Change::renamed_over},
      {"renamed over while signing in", authenticating, Change::renamed_over},
      {"renamed over while the service and the agent are asked", checking_authorization, Change::renamed_over},
      {"renamed over as the decryption begins", decrypting, Change::renamed_over},
      {"changed in place as the decryption begins", decrypting, Change::changed_in_place},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round works on copies of its own, because the change uses them up: the first uses
    // received-1.tuq, put-over-1.tuq and the folder opened-1.
    const std::string n = std::to_string(++round);
    const auto place = scratch / ("received-" + n + ".tuq");
    const auto put_over = scratch / ("put-over-" + n + ".tuq");
    std::filesystem::copy_file(checked, place);
    std::filesystem::copy_file(another, put_over);
    const auto into = scratch / ("opened-" + n);
    bool changed = false;
    auto http = protocol::build_http_client(true);
    // Calls the open directly instead of through the fixture, since this test needs its own stage
    // callback and a fresh destination for each round.
    auto opened = open_org_file(recipient_config(), *http, place, test::checked_id_of(place), OpenTarget{into},
                                browser_sign_in(recipient_config()), [&](const OpenStage& stage) {
                                  // Makes the change once, at the chosen stage, and ignores later
                                  // reports. The flag is asserted after the open, as a stage that
                                  // was never reached would otherwise pass without testing
                                  // anything.
                                  if (changed || stage.index() != c.at) return;
                                  changed = true;
                                  if (c.change == Change::renamed_over) {
                                    // The rename replaces only the directory entry; a descriptor
                                    // that is already open still refers to the checked file, which
                                    // is why the open can finish.
                                    std::filesystem::rename(put_over, place);
                                    return;
                                  }
                                  // Opening for both reading and writing does not truncate, so the
                                  // same file is edited in place.
                                  std::fstream bytes(place, std::ios::binary | std::ios::in | std::ios::out);
                                  bytes.seekg(-1, std::ios::end);
                                  const char last = static_cast<char>(bytes.get());
                                  // Reading the last byte moved the position past it, so it has to
                                  // be set back before writing. XOR with 1 guarantees a different
                                  // byte.
                                  bytes.seekp(-1, std::ios::end);
                                  bytes.put(static_cast<char>(last ^ 1));
                                });
    ASSERT_TRUE(changed);
    if (c.change == Change::changed_in_place) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), ClientErrorKind::Artifact) << opened.error().message();
      // The signature had been found valid before this change, so the refusal comes from the
      // decryption, which must leave no partial output.
      EXPECT_TRUE(!std::filesystem::exists(into) || names_in(into).empty());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    // The identity, name and content must all be those of the checked file, although the path no
    // longer leads to it.
    EXPECT_EQ(opened->artifact_id, crypto::to_hex(test::checked_id_of(checked).bytes));
    EXPECT_EQ(opened->manifest.files.front().name, "report.pdf");
    EXPECT_EQ(read_text(opened->path), "quarterly numbers");
    EXPECT_EQ(names_in(into), std::vector<std::string>{"report.pdf"});
    // The path holds the other file now.
    EXPECT_EQ(test::checked_id_of(place), test::checked_id_of(another));
  }
}

// A file for someone else says what it was sent to, a person's own account
// or another organisation, and nobody signs in.
TEST_F(OrgOpen, AWrongRecipientIsRefusedBeforeAnyRequestToTheService) {
  write_text(scratch / "in" / "a.txt", "x");
  const auto to_acme = sealed(scratch / "in" / "a.txt");
  // Only this account is put in the registry. The one in the third case is not, so its message
  // cannot give the address and says just that the file went to a person's account.
  const test::TestOrg ben = test::test_account("u.0123456789abcdef", "ben@example.net");
  service.add_org(ben);
  // Packs the file directly, so the addressee need not be in the registry.
  const auto to_person = [&](const test::TestOrg& account, const std::string& name) {
    core::PackRequest request = test::test_pack_request(sender, account, 4);
    request.created_at = unix_now() - 60;
    request.manifest = core::make_single_file_manifest("note.txt", 4);
    const auto path = scratch / (name + ".tuq");
    test::write_test_file(request, "note", path);
    return path;
  };
  struct Case {
    std::string label;
    std::filesystem::path file;
    std::string org;
    std::string text;
    std::string addressee;
  };
  const Case cases[] = {
      {"another organisation", to_acme, "sender-co",
       "this artifact is addressed to acme, not to your organization (sender-co)", "acme"},
      {"a person the registry knows", to_person(ben, "to-ben"), "acme",
       "this file was sent to a person's own Quillora account (ben@example.net), not to your organization (acme)",
       "u.0123456789abcdef"},
      {"a person the registry doesn't know",
       to_person(test::test_account("u.fedcba9876543210", "x@example.net"), "to-x"), "acme",
       "this file was sent to a person's own Quillora account, not to your organization (acme)", "u.fedcba9876543210"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Sets the record back for each case, as the two expected requests are counted per open.
    service.clear_requests();
    // The organisation that opens varies: the first case opens acme's file as sender-co, the other
    // two open a person's file as acme.
    auto opened = open(c.file, config_for(c.org, idp.issuer()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ClientErrorKind::WrongRecipient);
    EXPECT_EQ(opened.error().message(), c.text);
    EXPECT_EQ(kinds(), (std::vector<std::size_t>{verifying, signature_valid}));
    // The sender's registry record, to check the signature, and the
    // addressee's, to say what it is: nothing else.
    const auto requests = service.requests();
    // The order matters too: the sender's record is needed to check the signature, and only after
    // that is the addressee looked up.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path(), "/v1/registry/orgs/sender-co");
    EXPECT_EQ(requests[1].path(), "/v1/registry/orgs/" + c.addressee);
  }
  EXPECT_EQ(sign_ins, 0);
}

TEST_F(OrgOpen, WithoutAKeyAgentNobodySignsIn) {
  write_text(scratch / "in" / "a.txt", "x");
  const auto file = sealed(scratch / "in" / "a.txt");
  // The file is sealed before acme's record is replaced by a copy without an agent address, so
  // only what the registry says at the time of opening differs.
  test::TestOrg without = recipient;
  without.record.key_agent_url.reset();
  service.add_org(without);
  auto opened = open(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "configuration error: acme has no key agent configured");
  EXPECT_EQ(sign_ins, 0);
}

TEST_F(OrgOpen, RefusalsOfTheServiceAndTheAgent) {
  write_text(scratch / "in" / "a.txt", "x");
  const auto file = sealed(scratch / "in" / "a.txt");
  // The scripted reply serves one request; the opens further down are answered by the service's
  // normal handling again.
  service.script("POST", "/v1/release", {test::scripted(403, test::error_body("expired_or_revoked"))});
  auto revoked = open(file);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "access denied: artifact expired or revoked");
  // The service is asked first, so its refusal means that the agent never hears of the exchange.
  EXPECT_TRUE(agent.requests_to("POST", "/v1/agent/release").empty());
  expect_nothing_opened();

  // A token of another exchange is refused by the service.
  service.set_release_token_check([](const std::string&, crypto::ByteView, crypto::ByteView) { return false; });
  auto unbound = open(file);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().kind(), ClientErrorKind::Denied);
  // Put back so that the next open gets past the service and fails at the agent instead.
  service.set_release_token_check(token_bound_to_exchange);

  // The service released its share, the agent cannot be reached: nothing is written.
  test::TestOrg unreachable = recipient;
  unreachable.record.key_agent_url = "http://127.0.0.1:9";
  service.add_org(unreachable);
  auto no_agent = open(file);
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().kind(), ClientErrorKind::Unavailable) << no_agent.error().message();
  // One for each of the three opens, counted since sealing cleared the record; the scripted reply
  // counts as a request like the others.
  EXPECT_EQ(service.requests_to("POST", "/v1/release").size(), 3u);
  expect_nothing_opened();
}

// The service refusing the token this open's sign-in gave is this computer's
// clock when the service's Date stands more than a minute from it, and the
// service's refusal otherwise.
TEST_F(OrgOpen, ATokenTheServiceRefusesIsTheClockWhenItsDateSaysTheClockIsOff) {
  write_text(scratch / "in" / "a.txt", "x");
  const auto file = sealed(scratch / "in" / "a.txt");
  // With each token refused, the service's clock is the only thing that differs between the cases.
  service.set_release_token_check([](const std::string&, crypto::ByteView, crypto::ByteView) { return false; });
  struct Case {
    const char* name;
    // Seconds added to the service's clock: a positive value makes this computer look slow, a
    // negative one fast.
    std::int64_t service_ahead;
    std::optional<std::string_view> told;  // else the service's refusal
  };
  // The difference is told in whole minutes, rounded down: 70 seconds is 1 minute and 660 seconds
  // is 11. At 50 seconds either way the clock is not blamed and the plain refusal stands.
  const Case cases[] = {
      {"10 minutes slow", 600,
       "This computer's clock is 10 minutes behind the TUQ service. Set the date and time automatically, then sign in "
       "again."},
      {"70 seconds slow", 70,
       "This computer's clock is 1 minute behind the TUQ service. Set the date and time automatically, then sign in "
       "again."},
      {"50 seconds slow", 50, std::nullopt},
      {"50 seconds fast", -50, std::nullopt},
      {"11 minutes fast", -660,
       "This computer's clock is 11 minutes ahead of the TUQ service. Set the date and time automatically, then sign "
       "in again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case from the present time, so that time spent on earlier cases does not
    // add to the offset.
    service.set_clock(unix_now() + c.service_ahead);
    auto refused = open(file);
    ASSERT_FALSE(refused);
    if (c.told) {
      EXPECT_EQ(refused.error().kind(), ClientErrorKind::Clock);
      EXPECT_EQ(refused.error().message(), *c.told);
    } else {
      EXPECT_EQ(refused.error().kind(), ClientErrorKind::Denied) << refused.error().message();
    }
    EXPECT_TRUE(agent.requests_to("POST", "/v1/agent/release").empty());
    expect_nothing_opened();
  }
  // A refusal for the file, not the sign-in, is the service's whatever the clock.
  service.script("POST", "/v1/release", {test::scripted(403, test::error_body("not_authorized"))});
  auto policy = open(file);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().kind(), ClientErrorKind::Denied);
}

// The service released its share and the organisation's own key agent did
// not: the message names the agent, so that an administrator looks at the
// right server, and tells what it answered.
TEST_F(OrgOpen, FailuresOfTheKeyAgentNameIt) {
  write_text(scratch / "in" / "a.txt", "x");
  const auto file = sealed(scratch / "in" / "a.txt");
  // Names both the organisation and the address, the way the messages are expected to begin.
  const std::string agent_name = "key agent of acme at " + agent.base_url();
  struct Case {
    const char* name;
    test::ScriptedReply reply;
    ClientErrorKind kind;
    std::string message;
  };
  // Status and body decide together: a bare 503 is told as its status, a 503 with an error body as
  // the agent's own report, and a 418 is an odd answer from the agent if it is JSON but someone
  // else's page if it is not.
  const Case cases[] = {
      {"a server error", test::scripted(503, "down for maintenance"), ClientErrorKind::Unavailable,
       agent_name + " unavailable: HTTP 503"},
      {"reported unavailable", test::scripted(503, test::error_body("unavailable")), ClientErrorKind::Unavailable,
       agent_name + " unavailable: it reported itself unavailable"},
      {"its own explanation", test::scripted(400, test::error_body("invalid_request", "grant expired")),
       ClientErrorKind::ServiceMessage, agent_name + ": grant expired"},
      {"an unreadable reply", test::scripted(200, "{}"), ClientErrorKind::Other,
       agent_name + ": invalid response: error decoding response body"},
      {"an unexpected status", test::scripted(418, R"({"teapot":true})"), ClientErrorKind::Other,
       agent_name + ": unexpected HTTP status 418"},
      // A reply that is no JSON came from something in between, not the agent.
      {"a page in its place", test::scripted(418, "teapot"), ClientErrorKind::NotTheService,
       "something between this computer and " + agent_name +
           " answered instead of it: HTTP 418 with a reply that is not JSON"},
      {"refused", test::scripted(403, test::error_body("not_authorized")), ClientErrorKind::Denied,
       "access denied: " + std::string(error_code_text(ErrorCode::not_authorized))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply for one open: the service's part runs normally each time, so the failure arises
    // only at the agent.
    agent.script("POST", "/v1/agent/release", {c.reply});
    auto opened = open(file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_EQ(opened.error().message(), c.message);
    expect_nothing_opened();
  }

  // The service's own failures still name the service.
  service.script("POST", "/v1/release", {test::scripted(503, "")});
  auto service_down = open(file);
  ASSERT_FALSE(service_down);
  EXPECT_EQ(service_down.error().message(), "TUQ service unavailable: HTTP 503");

  test::TestOrg unreachable = recipient;
  unreachable.record.key_agent_url = "http://127.0.0.1:9";
  service.add_org(unreachable);
  auto no_agent = open(file);
  ASSERT_FALSE(no_agent);
  // Only the beginning is compared, since what follows describes the failed connection and is not
  // fixed by this test.
  EXPECT_TRUE(no_agent.error().message().starts_with("key agent of acme at http://127.0.0.1:9 unavailable: "))
      << no_agent.error().message();
}

TEST_F(OrgOpen, ASignInFailureEndsTheOpen) {
  write_text(scratch / "in" / "a.txt", "x");
  const auto file = sealed(scratch / "in" / "a.txt");
  auto http = protocol::build_http_client(true);
  // Calls the open directly with a sign-in that reports a cancellation, and with an empty stage
  // callback, which the open has to put up with.
  auto opened =
      open_org_file(recipient_config(), *http, file, test::checked_id_of(file), OpenTarget{scratch / "opened"},
                    [](std::string) -> std::expected<std::string, ClientError> {
                      return std::unexpected(ClientError(ClientError::Cancelled{}));
                    },
                    {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::Cancelled);
  // The token is needed for the release request, so a sign-in that gives none must end the open
  // before the service is asked for its share.
  EXPECT_TRUE(service.requests_to("POST", "/v1/release").empty());
}

}  // namespace
}  // namespace tuq::client
