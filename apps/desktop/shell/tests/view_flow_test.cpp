// A view-only file from end to end through the loopback service: a sender's
// account sends it to the program's personal account, view_open releases it
// into memory (progress and name kept), registers the view and opens its
// protected window, whose pages the viewer then draws; a file that is not
// view-only is refused after its verification.

#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "view_sender.hpp"

namespace tuq::shell {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;

class ViewFlow : public ::testing::Test {
 protected:
  fs::path send(const client::ServiceClient& sender, std::string_view to, bool view_only, std::string_view content) {
    const fs::path path = f.folder / ("sent-" + std::to_string(++sent_) + ".tuq");
    auto sent = testing::send_file(sender, to, view_only, content, path);
    EXPECT_TRUE(sent) << sent.error();
    return path;
  }

  // A view's arguments as the open page sends them after its check of
  // `checked`: the file at `path` is meant to be that one.
  static std::string viewed(const fs::path& path, const std::optional<fs::path>& checked = std::nullopt) {
    return R"({"path":)" + json_quote(path.string()) + R"(,"artifactId":")" +
           testing::checked_artifact_hex(checked.value_or(path)) + R"("})";
  }

  test::TestService service;
  testing::ShellFixture f;
  testing::TempFolder sender_folder;
  client::testing::MemoryKeychain sender_keychain;
  int sent_ = 0;
};

TEST_F(ViewFlow, ViewOpenShowsTheFileInAProtectedWindowAndNowhereElse) {
  auto sender = testing::sign_up_by_email(service, {sender_folder / "config.toml", sender_folder / "session.json"},
                                          sender_keychain.keychain, "ana@example.org");
  ASSERT_TRUE(sender) << sender.error();
  auto viewer_account = testing::sign_up_by_email(service, f.app->paths, f.keychain.keychain, "bob@example.org");
  ASSERT_TRUE(viewer_account) << viewer_account.error();
  app::reload_client(*f.app);

  const fs::path plain = send(sender->client, "bob@example.org", false, "open me normally");
  EXPECT_EQ(
      f.call("view_open", "main", viewed(plain)),
      R"(err {"deny_reason":null,"exit_code":2,"kind":"invalid","message":"this file isn't view-only: open it normally","path":null})");

  const fs::path file = send(sender->client, "bob@example.org", true, "Quarterly plan\nnot to keep\n");
  (void)f.events.taken();
  EXPECT_EQ(f.call("view_open", "main", viewed(file)), "ok null");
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

  // Another of the sender's files where the view-only one was checked is not
  // shown in its place, nor is the service asked for it.
  const std::size_t releases = service.requests_to("POST", "/v1/personal/release").size();
  EXPECT_EQ(
      f.call("view_open", "main", viewed(plain, file)),
      R"(err {"deny_reason":null,"exit_code":1,"kind":"file_changed","message":"this file changed after it was checked: check it again","path":null})");
  EXPECT_EQ(service.requests_to("POST", "/v1/personal/release").size(), releases);
  EXPECT_FALSE(f.windows.open.contains("view-2"));

  // A window that cannot be protected: refused, and the view is not kept.
  f.protection.refusal = "no";
  const std::string refused = f.call("view_open", "main", viewed(file));
  EXPECT_TRUE(refused.find("this computer can't block screen capture (no)") != std::string::npos) << refused;
  EXPECT_FALSE(f.views.get_for_window(2, "view-2"));
  EXPECT_FALSE(f.windows.open.contains("view-2"));
}

}  // namespace
}  // namespace tuq::shell
