/*
 * Exercises sealing a file or folder for another organisation, from the request through to the
 * written .tuq file, and then reading that file back. The fixture supplies a sender, a recipient
 * and a test service. A test usually adjusts one request, seals it, and checks the result, the
 * error text, the names left in the folder and the requests the service saw. Fault shims and read
 * hooks make system calls fail or change the input midway. The later tests cover the status,
 * summary and artifact id of a sealed file, and the wording for each suite.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "client/fault_shim.hpp"
#include "org_fixture.hpp"
#include "read_watch.hpp"
#include "tuq/client/open/file_status.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/format/container.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client {
namespace {

using testing::names_in;
using testing::read_text;
using testing::write_text;

// The wording for suite 4. It is compared both with the result of sealing and with the summary
// read from the file, so the two must agree.
constexpr std::string_view maximum_protection = "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";

// Adds to the exchange fixture a client that acts as sender-co and signs with the sender's own
// key. Tests that need another signing key, expiry or output change the request before sealing it.
class Sealing : public testing::OrgExchange {
 protected:
  SealRequest request_for(const std::filesystem::path& input) { return seal_request(input, sender_key()); }
  std::expected<SealResult, ClientError> seal(const SealRequest& request) { return seal_file(client, request); }

  // Nothing but the protected files beside the input: no temporary file stayed.
  void expect_no_temporary_files(const std::filesystem::path& folder) {
    // A failed check prints the leftover's name. Other names are ignored, so tests that expect an
    // exact folder listing compare it themselves.
    for (const std::string& name : names_in(folder))
      EXPECT_FALSE(name.starts_with(".tmp") || name.starts_with(".tuq-partial-")) << name;
  }

  ServiceClient client = client_for("sender-co");
};

// The plain successful case: the output lands beside the input with its extension replaced, so
// report.pdf becomes report.tuq.
TEST_F(Sealing, AFileForTheRecipientOrganisation) {
  write_text(scratch / "in" / "report.pdf", "quarterly numbers");
  SealRequest request = request_for(scratch / "in" / "report.pdf");
  request.description = "Q3";
  auto sealed = seal(request);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->path, scratch / "in" / "report.tuq");
  EXPECT_EQ(sealed->sender_org, "sender-co");
  EXPECT_EQ(sealed->recipient_org, "acme");
  EXPECT_EQ(sealed->service_id, test::test_service_keys().service_id);
  EXPECT_EQ(sealed->policy, "default");
  EXPECT_EQ(sealed->signing_key_id, crypto::compute_signing_key_id(sender.signing_key->public_key()).hex());
  // Recording with the service has to be asked for through register_file, which this request
  // leaves alone.
  EXPECT_FALSE(sealed->registered);
  EXPECT_EQ(sealed->protection, maximum_protection);
  // The id is written as hex, so 32 characters stand for 16 bytes.
  EXPECT_EQ(sealed->artifact_id.size(), 32u);
  expect_no_temporary_files(scratch / "in");
  // Three registry lookups and nothing else.
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_TRUE(service.requests_to("POST", "/v1/artifacts").empty());

  // The summary is read from the file without any trust store, then compared with what sealing
  // reported. Matching ids show that both describe the same artifact.
  auto summary = summarize_protected_file(sealed->path);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->protection, maximum_protection);
  EXPECT_TRUE(summary->post_quantum);
  EXPECT_EQ(summary->suite_id, 4);
  EXPECT_EQ(summary->recipients, std::vector<std::string>{"acme"});
  // One envelope is for the service and one for the recipient organisation, in that order,
  // although the recipient list names acme alone.
  ASSERT_EQ(summary->envelopes.size(), 2u);
  EXPECT_EQ(summary->envelopes[0].role, "service");
  EXPECT_EQ(summary->envelopes[1].role, "recipient-org");
  EXPECT_EQ(summary->artifact_id, sealed->artifact_id);
  EXPECT_EQ(summary->sender_key_id, sealed->signing_key_id);
  EXPECT_FALSE(summary->expires_at);
  EXPECT_EQ(summary->chunk_size, 65536u);
}

// Each case starts from a request that would succeed and changes one thing, so the message can be
// tied to that change.
TEST_F(Sealing, RefusalsBeforeAnythingIsWritten) {
  write_text(scratch / "in" / "a.txt", "x");
  struct Case {
    std::string label;
    std::function<void(SealRequest&)> change;
    std::string text;
  };
  const std::string past = "configuration error: expiry is in the past";
  const Case cases[] = {
      {"recipient", [](SealRequest& r) { r.recipient = "Not Valid"; },
       "configuration error: invalid recipient Not Valid"},
      {"policy", [](SealRequest& r) { r.policy = "no policy"; }, "configuration error: invalid policy no policy"},
      {"expiry now", [](SealRequest& r) { r.expires_at = unix_now(); }, past},
      {"expiry past", [](SealRequest& r) { r.expires_at = unix_now() - 100; }, past},
      {"no key agent", [](SealRequest& r) { r.recipient = "no-agent"; },
       "configuration error: no-agent cannot receive artifacts (no key agent)"},
      {"no encryption key", [](SealRequest& r) { r.recipient = "no-kem"; },
       "configuration error: no-kem has no active TUQ-2 encryption key (mlkem1024-p384); its administrator must "
       "create a new encryption key before it can receive files"},
  };
  test::TestOrg no_agent = test::test_org("no-agent");
  service.add_org(no_agent);
  test::TestOrg no_kem = test::test_org("no-kem");
  // Given an agent address so that the check for a key agent passes and the retired encryption key
  // is what gets refused.
  no_kem.record.key_agent_url = agent.base_url();
  for (auto& key : no_kem.record.keys)
    if (key.kind == crypto::KeyKind::MlKem1024P384) key.status = protocol::KeyStatus::retired;
  service.add_org(no_kem);
  // Both extra organisations must be registered before this loop, or their cases would fail on an
  // unknown recipient instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SealRequest request = request_for(scratch / "in" / "a.txt");
    c.change(request);
    auto sealed = seal(request);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), c.text);
    // The input must be the sole name left, which rules out a half-written output as well as a
    // temporary file.
    EXPECT_EQ(names_in(scratch / "in"), std::vector<std::string>{"a.txt"});
  }
  // The counterpart to the expiry cases: a minute ahead is accepted, so setting an expiry is not
  // itself the reason for refusal.
  SealRequest soon = request_for(scratch / "in" / "a.txt");
  soon.expires_at = unix_now() + 60;
  EXPECT_TRUE(seal(soon));
}

// Two separate refusals: a key of an older kind is turned away locally, while a key of the right
// kind is turned away once the registry shows it is retired.
TEST_F(Sealing, TheSigningKeyMustBeAnActiveNewestGenerationKey) {
  write_text(scratch / "in" / "a.txt", "x");
  crypto::DeterministicRandom random(3);
  // An Ed25519 + ML-DSA-65 key is a real key the keychain can store, so the refusal concerns its
  // generation and not a missing or broken key.
  auto older = crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa65, random);
  auto stored = store_signing_key_in_keychain(*keystore, "sender-co", *older);
  SealRequest request = request_for(scratch / "in" / "a.txt");
  request.signing_key = KeyRef::Keychain{stored->organisation, stored->key_id};
  auto refused = seal(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "configuration error: the signing key is an older key; new files need a TUQ-2 key (Ed25519 + ML-DSA-87 + "
            "SLH-DSA): create one with `tuq keygen --kind sign` (or on the Admin page) and register it");
  // The kind of the key can be judged without the registry, so no request is spent on it.
  EXPECT_TRUE(service.requests().empty());

  // A changed copy of the sender is registered under the same name. The local key is untouched,
  // and just its status in the registry differs.
  test::TestOrg retired = sender;
  for (auto& key : retired.record.keys)
    if (key.kind == crypto::KeyKind::Ed25519MlDsa87SlhDsa) key.status = protocol::KeyStatus::retired;
  service.add_org(retired);
  auto not_active = seal(request_for(scratch / "in" / "a.txt"));
  ASSERT_FALSE(not_active);
  EXPECT_EQ(not_active.error().message(), "configuration error: signing key " +
                                              crypto::compute_signing_key_id(sender.signing_key->public_key()).hex() +
                                              " is not an active key of sender-co in the registry");
  // The sender's key is checked before the recipient is looked up, so acme's record is not fetched
  // for a seal that cannot go ahead.
  EXPECT_TRUE(service.requests_to("GET", "/v1/registry/orgs/acme").empty());
}

TEST_F(Sealing, NeverReplacesAnOutput) {
  write_text(scratch / "in" / "a.txt", "x");
  auto first = seal(request_for(scratch / "in" / "a.txt"));
  ASSERT_TRUE(first);
  // The bytes are kept so that later checks can show the file is unchanged by a refusal, and
  // changed by a permitted replacement.
  const std::string written = read_text(first->path);
  auto second = seal(request_for(scratch / "in" / "a.txt"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(second.error().message(),
            (scratch / "in" / "a.tuq").string() + " already exists (use --overwrite or choose another directory)");
  EXPECT_EQ(read_text(first->path), written);
  expect_no_temporary_files(scratch / "in");

  // A .tuq input's default output is itself.
  auto itself = seal(request_for(first->path));
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(first->path), written);

  SealRequest again = request_for(scratch / "in" / "a.txt");
  again.replace = ReplaceExisting::yes;
  EXPECT_TRUE(seal(again));
  // The same input sealed twice gives different bytes, so this inequality proves that the file was
  // really replaced.
  EXPECT_NE(read_text(first->path), written);

  // A folder that does not exist is reported as an I/O error, distinct from the clash above, and
  // is not a reason to offer overwriting.
  SealRequest nowhere = request_for(scratch / "in" / "a.txt");
  nowhere.output = scratch / "missing" / "a.tuq";
  auto missing = seal(nowhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientErrorKind::Io);
}

// What fails while the protected file is written is the output: its path
// and the system's reason, never a fault of the packing.
TEST_F(Sealing, OutputFailuresAreIoErrorsNamingTheOutput) {
  // At 65536 bytes a chunk this input needs five chunks, so there is plenty to write when the
  // fault strikes.
  write_text(scratch / "in" / "a.txt", std::string(300000, 'a'));
  const std::string output = (scratch / "in" / "a.tuq").string();
  const struct {
    const char* name;
    test::FaultCall call;
    int error;
    std::string message;
  } cases[] = {
      {"full disk", test::FaultCall::write, ENOSPC, "writing " + output + ": No space left on device"},
      {"quota", test::FaultCall::write, EDQUOT, "writing " + output + ": Disk quota exceeded"},
      {"flush", test::FaultCall::fsync, EIO, "writing " + output + ": Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<SealResult, ClientError> sealed;
    {
      // The fault lasts as long as this object. The inner block ends it before the folder is
      // listed and the next case starts.
      const test::FaultShim fault(c.call, scratch / "in", c.error);
      sealed = seal(request_for(scratch / "in" / "a.txt"));
      // Guards against an empty pass: if the shim caught no call, the error below would have come
      // from somewhere else.
      EXPECT_GE(fault.failed(), 1u);
    }
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(sealed.error().message(), c.message);
    // A failed write must clean up after itself, leaving neither the temporary file nor the final
    // name.
    EXPECT_EQ(names_in(scratch / "in"), (std::vector<std::string>{"a.txt"}));
  }

  // A full disk at the folder's flush, once the file has its name, is the
  // output folder's, and the name is taken back.
  {
    std::expected<SealResult, ClientError> sealed;
    {
      // The last argument lets one flush through, the file's own, so that the second one, the
      // folder's, fails.
      const test::FaultShim fault(test::FaultCall::fsync, scratch / "in", ENOSPC, 1);
      sealed = seal(request_for(scratch / "in" / "a.txt"));
      EXPECT_GE(fault.failed(), 1u);
    }
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "writing " + output + ": No space left on device");
    // The message still names the output file, but the error also carries the place that ran full,
    // which is the folder.
    const auto* full = sealed.error().get_if<ClientError::Io>();
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->where, scratch / "in");
    EXPECT_EQ(names_in(scratch / "in"), (std::vector<std::string>{"a.txt"}));
  }

  // The move into place fails too: a folder stands where the file goes.
  std::filesystem::create_directories(scratch / "in" / "a.tuq" / "inside");
  // Replacement is allowed so that the clash check lets this through and the failure comes from
  // the move itself. The folder holds another one, so it is not empty either.
  SealRequest over_folder = request_for(scratch / "in" / "a.txt");
  over_folder.replace = ReplaceExisting::yes;
  auto moved = seal(over_folder);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ClientErrorKind::Io);
  EXPECT_EQ(moved.error().message(), "writing " + output + ": Is a directory");
  expect_no_temporary_files(scratch / "in");
}

// "Choose another folder" must cost nothing: a clash at the output is found
// before the input is opened, a folder packed or the service asked.
TEST_F(Sealing, AClashAtTheOutputIsFoundBeforeAnythingIsRead) {
  write_text(scratch / "in" / "a.txt", "x");
  write_text(scratch / "in" / "project" / "b.txt", "bee");
  struct Case {
    const char* what;
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;
    std::filesystem::path taken;
  };
  const Case cases[] = {
      {"a file", scratch / "in" / "a.txt", std::nullopt, scratch / "in" / "a.tuq"},
      {"a folder", scratch / "in" / "project", std::nullopt, scratch / "in" / "project.tuq"},
      {"a chosen output", scratch / "in" / "a.txt", scratch / "chosen.tuq", scratch / "chosen.tuq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The content is a marker: finding "mine" afterwards proves the existing file was neither
    // replaced nor emptied.
    write_text(c.taken, "mine");
    service.clear_requests();
    // Set up after the test's own writes and before sealing, so that any access it notes is the
    // work of seal().
    const testing::ReadWatch watch(c.input);
    SealRequest request = request_for(c.input);
    request.output = c.output;
    // With recording requested as well, the empty request log below covers both the registry
    // lookups and the recording.
    request.register_file = true;
    auto sealed = seal(request);
    ASSERT_FALSE(sealed);
    // No session is saved in this test, yet the answer is the clash and not a missing login, so
    // the output is checked first.
    EXPECT_EQ(sealed.error().kind(), ClientErrorKind::AlreadyExists);
    EXPECT_FALSE(watch.touched());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(read_text(c.taken), "mine");
  }
}

// A file sent to an organisation while it is still written is refused as
// that, not sealed cut or mixed with a checksum that matches, and nothing is
// left beside it or recorded with the service.
TEST_F(Sealing, AFileThatChangesWhileItIsReadIsNotSealed) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"growing",
       [](const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << std::string(70'000, 'g'); }},
      {"shrinking", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 10); }},
      {"written in place",
       [](const std::filesystem::path& file) {
         // Opened for reading and writing so that the file is not truncated. Seven bytes are
         // replaced from offset 5 and the size stays at 200000, so comparing sizes would miss it.
         std::fstream bytes(file, std::ios::in | std::ios::out);
         bytes.seekp(5);
         bytes << "changed";
       }},
      // Only the change time, which no program can set, shows this one.
      {"written in place, its times put back",
       [](const std::filesystem::path& file) {
         {
           std::fstream bytes(file, std::ios::in | std::ios::out);
           bytes.seekp(5);
           bytes << "changed";
         }
         // The same time that the loop below gives the file before sealing, so size and
         // modification time both match what was seen at the start.
         const timespec long_ago[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                       {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
       }},
  };
  const std::filesystem::path input = scratch / "in" / "download.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written afresh for each case, because the one before has left the file longer, shorter or
    // altered.
    write_text(input, std::string(200'000, 'a'));
    // Long ago, so that a write in the same tick of the clock still shows.
    const timespec long_ago[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), long_ago, 0), 0);
    SealRequest request = request_for(input);
    request.register_file = true;
    std::expected<SealResult, ClientError> sealed;
    {
      // Runs the change once sealing first reads the input. Changing it any earlier would simply
      // seal the new content, and no change would be noticed.
      const test::FirstRead changed_meanwhile(input, [&] { c.change(input); });
      sealed = seal(request);
      // Confirms that the change really took place during the seal, without which a refusal would
      // prove nothing.
      EXPECT_TRUE(changed_meanwhile.ran());
    }
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), input.string() +
                                            " changed while it was being packed (is it still being copied or "
                                            "written?). Wait until it is finished, then send again.");
    EXPECT_EQ(names_in(scratch / "in"), std::vector<std::string>{"download.txt"});
    EXPECT_TRUE(service.requests_to("POST", "/v1/artifacts").empty());
  }
  // The file left by the last case is now at rest and seals normally, so its odd content and old
  // times are no obstacle in themselves.
  auto sealed = seal(request_for(input));
  ASSERT_TRUE(sealed) << sealed.error().message();
}

// Recording comes after the file is written. When it fails, for want of a login or by the
// service's refusal, the error is returned but the sealed file stays.
TEST_F(Sealing, RecordingSendsTheHeaderRegionAndTrailer) {
  write_text(scratch / "in" / "a.txt", "x");
  SealRequest request = request_for(scratch / "in" / "a.txt");
  request.register_file = true;
  auto unrecorded = seal(request);
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().kind(), ClientErrorKind::NotLoggedIn);
  EXPECT_TRUE(std::filesystem::exists(scratch / "in" / "a.tuq"));
  // Removed so that the next seal of the same input does not stop at the clash with its own
  // earlier output.
  std::filesystem::remove(scratch / "in" / "a.tuq");

  ASSERT_TRUE(
      save_session(client.paths.session, Session{"admin-token", client.config.idp_issuer, "alice", unix_now() + 3600}));
  service.script("POST", "/v1/artifacts", {test::scripted(200, "{}")});
  auto recorded = seal(request);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_TRUE(recorded->registered);
  const auto sent = service.requests_to("POST", "/v1/artifacts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer admin-token");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // What was recorded is what a reader of the written file finds there.
  auto reader = format::open_container(*format::ByteSource::open_file(recorded->path));
  ASSERT_TRUE(reader);
  const std::string header_region = json::base64_encode(reader->header_bytes());
  crypto::Bytes scratch_chunk;
  // The trailer follows the chunks, so they have to be read through first. The loop stops on an
  // error or when no chunk is left, and its body is empty because their content is not needed.
  for (auto chunk = format::read_next_chunk(*reader, scratch_chunk); chunk && *chunk;
       chunk = format::read_next_chunk(*reader, scratch_chunk)) {}
  // The reader is moved from here and must not be used afterwards, which is why the header was
  // encoded earlier.
  auto trailer = format::read_trailer(std::move(*reader));
  ASSERT_TRUE(trailer);
  // Compared as exact text, so the order of the two fields and the absence of spaces count too.
  EXPECT_EQ(sent[0].body, "{\"header_region\":\"" + header_region + "\",\"trailer\":\"" +
                              json::base64_encode(*format::encode_trailer(trailer->trailer)) + "\"}");

  std::filesystem::remove(recorded->path);
  // The login is still valid, so this refusal is the service's own, and its code not_authorized is
  // turned into readable words.
  service.script("POST", "/v1/artifacts", {test::scripted(403, test::error_body("not_authorized"))});
  auto refused = seal(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "access denied: not authorized");
  EXPECT_TRUE(std::filesystem::exists(scratch / "in" / "a.tuq"));
}

// The output stands beside the folder and not inside it, so a folder is never written into while
// it is being packed.
TEST_F(Sealing, AFolderIsSealedAsItsArchive) {
  write_text(scratch / "in" / "project" / "a.txt", "x");
  auto sealed = seal(request_for(scratch / "in" / "project"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->path, scratch / "in" / "project.tuq");
}

TEST_F(Sealing, StatusOfASealedFile) {
  // Three full chunks of 65536 bytes hold 196608, and the remaining 3392 need a fourth, which
  // gives the count of 4 below.
  write_text(scratch / "in" / "a.txt", std::string(200000, 'a'));
  SealRequest request = request_for(scratch / "in" / "a.txt");
  request.expires_at = unix_now() + 100;
  auto sealed = seal(request);
  ASSERT_TRUE(sealed);
  core::TrustStore trust;
  // Describing a file checks it against trusted keys, unlike the summary, so the sender's public
  // key must be entered under its organisation name.
  trust.insert(*format::Identifier::parse("sender-co"), sender.signing_key->public_key());
  auto described = describe_protected_file(sealed->path, trust);
  ASSERT_TRUE(described) << described.error().message();
  EXPECT_EQ(described->chunk_count, 4u);
  EXPECT_FALSE(described->expired);
  // The third argument replaces the present time. A file is expired from the very second of its
  // expiry, and one second earlier it is not.
  EXPECT_TRUE(describe_protected_file(sealed->path, trust, *request.expires_at)->expired);
  EXPECT_FALSE(describe_protected_file(sealed->path, trust, *request.expires_at - 1)->expired);
  EXPECT_EQ(described->summary, *summarize_protected_file(sealed->path));

  // A file that cannot be read is not a file that fails its checks.
  for (const unsigned skip : {0u, 1u, 3u}) {
    // The number of reads let through moves the failure from the first read to later ones.
    // Wherever it strikes, it must be reported as an I/O error and not as a damaged artifact.
    const test::FaultShim fault(test::FaultCall::read, scratch / "in", EIO, skip);
    auto unreadable = describe_protected_file(sealed->path, trust);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), ClientErrorKind::Io) << unreadable.error().message();
    EXPECT_EQ(unreadable.error().message(), "reading " + sealed->path.string() + ": Input/output error");
  }

  // The file is intact, but with no keys to trust, the check of the sender cannot succeed. That
  // counts as a rejected artifact.
  const core::TrustStore nobody;
  auto untrusted = describe_protected_file(sealed->path, nobody);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ClientErrorKind::Artifact);

  const std::string bytes = read_text(sealed->path);
  // Cutting 3000 bytes off the end leaves the header whole. The summary still works, while the
  // full check, which needs the rest of the file, fails.
  write_text(scratch / "cut.tuq", bytes.substr(0, bytes.size() - 3000));
  EXPECT_TRUE(summarize_protected_file(scratch / "cut.tuq"));
  auto cut = describe_protected_file(scratch / "cut.tuq", trust);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ClientErrorKind::Artifact);
}

// The text may be an id or a path: exactly 32 hex digits are taken as an id, and anything else is
// opened as a file.
TEST_F(Sealing, ResolveArtifactId) {
  write_text(scratch / "in" / "a.txt", "x");
  auto sealed = seal(request_for(scratch / "in" / "a.txt"));
  ASSERT_TRUE(sealed);
  auto from_file = resolve_artifact_id(sealed->path.string());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(crypto::to_hex(*from_file), sealed->artifact_id);

  // Upper-case digits are accepted and come back in lower case, so both spellings mean the same
  // id.
  std::string upper = "00112233445566778899AABBCCDDEEFF";
  auto direct = resolve_artifact_id(upper);
  ASSERT_TRUE(direct);
  EXPECT_EQ(crypto::to_hex(*direct), "00112233445566778899aabbccddeeff");
  // One digit short, one too many, and the right length with a letter that is not hex. All three
  // are treated as paths, and as no such files exist, the errors are I/O errors.
  for (const std::string& text : {upper.substr(1), upper + "0", upper.substr(1) + "g"}) {
    auto path_like = resolve_artifact_id(text);
    ASSERT_FALSE(path_like) << text;
    EXPECT_EQ(path_like.error().kind(), ClientErrorKind::Io);
  }
  // This file exists and can be read, so the error concerns its content and differs in wording
  // from the missing paths above.
  write_text(scratch / "plain.txt", "not protected");
  auto plain = resolve_artifact_id((scratch / "plain.txt").string());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("artifact rejected: not a valid TUQ file: "))
      << plain.error().message();
}

TEST(SummarizeHeader, UnknownSuitesAndRecipientLists) {
  const test::TestArtifact artifact =
      test::make_test_artifact(test::test_org("sender-co"), test::test_org("acct-1"), "x");
  auto read = core::read_artifact_header(format::ByteSource::from_bytes(artifact.file));
  ASSERT_TRUE(read);
  // A copy of a real header, extended by hand so that the summary can be tested with contents that
  // the sealing tests above do not produce.
  format::Header header = read->header;
  for (const char* id : {"acct-1", "acct-2", "acct-3"}) header.recipients.push_back(*format::Identifier::parse(id));
  header.extensions.push_back({0x0042, {}});
  header.extensions.push_back({0x8001, {}});
  // Version and suite are passed in separately from the header, so suite 2, which has no
  // description, can be tried without building a file for it.
  const ArtifactSummary summary = summarize_header({1, 2}, 2, header);
  EXPECT_EQ(summary.protection, "unknown suite");
  EXPECT_FALSE(summary.post_quantum);
  EXPECT_EQ(summary.version, "1.2");
  EXPECT_EQ(summary.recipients, (std::vector<std::string>{"acct-1", "acct-2", "acct-3"}));
  // Two extensions were added, but the summary lists 0x0042 and leaves out 0x8001.
  EXPECT_EQ(summary.extensions, std::vector<std::uint16_t>{0x0042});
  EXPECT_EQ(protection_text(1), "classical (X25519, Ed25519)");
  EXPECT_EQ(protection_text(3), "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)");
}

TEST(ProtectionText, OfEverySuite) {
  struct Case {
    std::uint16_t suite;
    std::string_view text;
  };
  // The known suites are 1, 3 and 4, so the gap at 2 must not be mistaken for part of a range. 0
  // and 65535 are the ends of the 16-bit type.
  const Case cases[] = {
      {1, "classical (X25519, Ed25519)"},
      {2, "unknown suite"},
      {3, "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)"},
      {4, "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)"},
      {0, "unknown suite"},
      {65535, "unknown suite"},
  };
  for (const Case& c : cases) EXPECT_EQ(protection_text(c.suite), c.text) << c.suite;
}

}  // namespace
}  // namespace tuq::client
