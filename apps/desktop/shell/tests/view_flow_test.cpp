// A view-only file from end to end through the loopback service: a sender's
// account sends it to the program's personal account, view_open releases it
// into memory (progress and name kept), registers the view and opens its
// protected window, whose pages the viewer then draws; a file that is not
// view-only is refused after its verification.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "shell_fixture.hpp"
#include "protocol/test_service_personal.hpp"
#include "tuq/client/account_sign_up.hpp"
#include "tuq/client/atomic_file.hpp"
#include "tuq/client/personal_request.hpp"
#include "tuq/client/recipients.hpp"
#include "tuq/client/view_package.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/format/container.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::shell {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;

class ViewFlow : public ::testing::Test {
 protected:
  client::ServiceDefaults defaults() const { return {service.base_url(), test::test_registry_fingerprint().hex(), true}; }

  client::EmailSignUpForm form(std::string_view email) {
    protocol::ServiceRequest request{client::HttpMethod::Post, "/v1/auth/email/code", {}, std::nullopt};
    const std::string body = wire::write_body(wire::EmailCodeRequest{std::string(email), wire::CodePurpose::sign_up});
    request.body = crypto::as_bytes(body);
    auto http = *protocol::build_http_client(true);
    auto answer = protocol::fetch_record(http, service.base_url(), request, wire::decode_email_code_response);
    EXPECT_TRUE(answer);
    client::EmailSignUpForm filled;
    filled.email = std::string(email);
    filled.password = crypto::SecretBytes(crypto::as_bytes(std::string_view("plum-orbit-canyon-47")));
    filled.challenge = answer->challenge;
    filled.code = service.personal().email_code(email).value_or("");
    filled.first_name = "Ana";
    filled.last_name = "Lima";
    return filled;
  }

  // Packs `content` for the recipient as the sender's device does and records it.
  fs::path send(const client::ServiceClient& sender, std::string_view to, bool view_only, std::string_view content) {
    auto signer = client::load_personal_signer(sender);
    const std::vector<std::string> addresses{std::string(to)};
    auto recipients = client::resolve_recipients(sender, addresses);
    EXPECT_TRUE(signer && recipients);
    crypto::Bytes payload(content.begin(), content.end());
    core::Manifest manifest = core::make_single_file_manifest("plan.txt", payload.size());
    if (view_only) {
      client::ViewPackage package{"display.txt", crypto::WipingBytes(content.begin(), content.end()), std::nullopt};
      auto zipped = client::write_view_package(package);
      EXPECT_TRUE(zipped);
      payload.assign(zipped->begin(), zipped->end());
      manifest = core::make_single_file_manifest("plan.txt", payload.size());
      manifest.files.front().content_type = std::string(core::view_content_type);
    }
    const auto service_key = crypto::parse_kem_public_key(
        crypto::KeyKind::MlKem1024P384,
        crypto::encode_kem_public_key(test::test_service_keys().service_kem_key.public_key()));
    core::PackRequest request{crypto::Suite::Tuq2,
                              *format::parse_identifier(signer->account),
                              signer->signing,
                              recipients->front().account_id,
                              recipients->front().key,
                              {},
                              *format::parse_identifier(test::test_service_keys().service_id),
                              *service_key,
                              *format::parse_identifier("personal"),
                              protocol::unix_seconds_now(),
                              std::nullopt,
                              std::nullopt,
                              view_only,
                              manifest};
    const fs::path path = f.folder / ("sent-" + std::to_string(++sent_) + ".tuq");
    {
      auto input = std::make_unique<core::ByteSourceInput>(format::ByteSource::from_bytes(std::move(payload)));
      const client::FileHandle handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      EXPECT_TRUE(handle.is_open());
      auto packed = core::pack_artifact(request, *input, format::ByteSink::to_file(handle.fd()), crypto::system_random());
      EXPECT_TRUE(packed) << packed.error().message();
    }
    auto header = core::read_artifact_header_file(path);
    std::ifstream file(path, std::ios::binary);
    crypto::Bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t region = format::kPreambleSize + header->header_length;
    core::TrustStore trust;
    trust.insert(*format::parse_identifier(signer->account), signer->signing.public_key());
    auto verified = core::verify_artifact_file(path, trust);
    EXPECT_TRUE(verified);
    wire::FileRules rules;
    rules.view_only = view_only;
    wire::PersonalUpload upload{crypto::Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(region)),
                                *format::encode_trailer(verified->trailer), rules};
    auto recorded =
        client::signed_personal_request_with(sender, client::HttpMethod::Post, "/v1/me/files", upload, wire::decode_file_status);
    EXPECT_TRUE(recorded) << recorded.error().message();
    return path;
  }

  test::TestService service;
  testing::ShellFixture f;
  testing::TempFolder sender_folder;
  client::testing::MemoryKeychain sender_keychain;
  int sent_ = 0;
};

TEST_F(ViewFlow, ViewOpenShowsTheFileInAProtectedWindowAndNowhereElse) {
  auto sender = client::create_account_by_email({sender_folder / "config.toml", sender_folder / "session.json"},
                                                sender_keychain.keychain, defaults(), form("ana@example.org"),
                                                client::NewKeys{}, false);
  ASSERT_TRUE(sender) << sender.error().message();
  auto viewer_account = client::create_account_by_email(f.app->paths, f.keychain.keychain, defaults(),
                                                        form("bob@example.org"), client::NewKeys{}, false);
  ASSERT_TRUE(viewer_account) << viewer_account.error().message();
  app::reload_client(*f.app);

  const fs::path plain = send(sender->client, "bob@example.org", false, "open me normally");
  EXPECT_EQ(f.call("view_open", "main", R"({"path":)" + json_quote(plain.string()) + "}"),
            R"(err {"deny_reason":null,"exit_code":2,"kind":"invalid","message":"this file isn't view-only: open it normally","path":null})");

  const fs::path file = send(sender->client, "bob@example.org", true, "Quarterly plan\nnot to keep\n");
  (void)f.events.taken();
  EXPECT_EQ(f.call("view_open", "main", R"({"path":)" + json_quote(file.string()) + "}"), "ok null");
  const std::vector<std::string> events = f.events.taken();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().starts_with(R"(open-progress {"step":"verifying",)")) << events.front();
  bool decrypting = false;
  for (const auto& event : events) decrypting = decrypting || event.find("\"decrypting\"") != std::string::npos;
  EXPECT_TRUE(decrypting);

  // The view got the first id and a window that was protected before it was shown.
  EXPECT_EQ(f.protection.protected_labels, std::vector<std::string>{"view-1"});
  EXPECT_TRUE(f.windows.open.contains("view-1"));
  const std::string info = f.call("view_info", "view-1", R"({"id":1})");
  EXPECT_TRUE(info.starts_with(R"(ok {"file_name":"plan.txt","sender":)")) << info;
  EXPECT_TRUE(f.call("view_page", "view-1", R"({"id":1,"page":0,"width":200})").starts_with("bytes "));
  EXPECT_FALSE(service.personal().opened_receipts().empty());
  EXPECT_TRUE(app::local_file_name(*f.app, f.views.get_for_window(1, "view-1").value()->artifact_id()).has_value());
  // Nothing of the document reached the disk beside the protected file.
  for (const auto& entry : fs::recursive_directory_iterator(f.folder.path()))
    if (entry.is_regular_file()) {
      EXPECT_NE(entry.path().extension(), ".txt") << entry.path();
    }

  // The state of a copy: not asked for yet; then asked, after a confirmation.
  const std::string share = f.call("view_share", "view-1", R"({"id":1,"ask":false})");
  EXPECT_TRUE(share.starts_with(R"(ok {"artifact_id":")")) << share;
  EXPECT_TRUE(share.ends_with(R"(","state":"forbidden","expires_at":null})") ||
              share.ends_with(R"(","state":"not_requested","expires_at":null})"))
      << share;
  EXPECT_EQ(f.call("view_share", "view-2", R"({"id":1,"ask":false})"),
            R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"not your view","path":null})");

  // A window that cannot be protected: refused, and the view is not kept.
  f.protection.refusal = "no";
  const std::string refused = f.call("view_open", "main", R"({"path":)" + json_quote(file.string()) + "}");
  EXPECT_TRUE(refused.find("this computer can't block screen capture (no)") != std::string::npos) << refused;
  EXPECT_FALSE(f.views.get_for_window(2, "view-2"));
  EXPECT_FALSE(f.windows.open.contains("view-2"));
}

}  // namespace
}  // namespace tuq::shell
