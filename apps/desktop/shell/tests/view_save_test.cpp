// Keeping a copy of a viewed file through the loopback service: refused
// until the sender lets the recipient keep it, then written once into the
// output folder as a new private file that is never replaced.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "shell_fixture.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "view_sender.hpp"

namespace tuq::shell {
namespace {

using testing::names_in;
using testing::read_text;

namespace fs = std::filesystem;

TEST(ViewSave, ACopyIsKeptOnlyOnceTheSenderAllowsIt) {
  test::TestService service;
  testing::ShellFixture f;
  testing::TempFolder sender_folder;
  client::testing::MemoryKeychain sender_keychain;
  auto sender = testing::sign_up_by_email(service, {sender_folder / "config.toml", sender_folder / "session.json"},
                                          sender_keychain.keychain, "ana@example.org");
  ASSERT_TRUE(sender) << sender.error();
  auto viewer_account = testing::sign_up_by_email(service, f.app->paths, f.keychain.keychain, "bob@example.org");
  ASSERT_TRUE(viewer_account) << viewer_account.error();
  const fs::path kept = f.folder / "kept";
  {
    auto config = client::load_config(f.config_path);
    ASSERT_TRUE(config) << config.error().message();
    config->default_output_dir = kept;
    ASSERT_TRUE(client::save_config(*config, f.config_path));
  }
  app::reload_client(*f.app);

  const fs::path file = f.folder / "plan.tuq";
  const std::string content = "Quarterly plan\nkeep me\n";
  auto sent = testing::send_file(sender->client, "bob@example.org", true, content, file, true);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(f.call("view_open", "main",
                   R"({"path":)" + json_quote(file.string()) + R"(,"artifactId":")" +
                       testing::checked_artifact_hex(file) + R"("})"),
            "ok null");

  // Another window's view, and a copy the sender has not allowed yet.
  EXPECT_EQ(f.call("view_save", "view-2", R"({"id":1})"),
            R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"not your view","path":null})");
  const std::string refused = f.call("view_save", "view-1", R"({"id":1})");
  EXPECT_TRUE(refused.starts_with(R"(err {"deny_reason":"view_only","exit_code":1,"kind":"denied",)")) << refused;
  EXPECT_TRUE(names_in(kept).empty());

  // Asked for and approved.
  EXPECT_TRUE(f.call("view_share", "view-1", R"({"id":1,"ask":true})").find(R"("state":"pending")") !=
              std::string::npos);
  const auto waiting = service.personal().pending_requests(*service.personal().account_for("ana@example.org"));
  ASSERT_EQ(waiting.size(), 1u);
  auto approved = client::answer_access_request(sender->client, crypto::to_hex(waiting[0].request_id),
                                                client::RequestAnswer::approve);
  ASSERT_TRUE(approved) << approved.error().message();

  const std::string artifact_id = f.views.get_for_window(1, "view-1").value()->artifact_id();
  const fs::path copy = kept / "plan.txt";
  EXPECT_EQ(f.call("view_save", "view-1", R"({"id":1})"),
            R"(ok {"path":)" + json_quote(copy.string()) + R"(,"name":"plan.txt","is_folder":false,"size":)" +
                std::to_string(content.size()) + R"(,"sender_org":)" + json_quote(sender->client.config.org_id) +
                R"(,"artifact_id":")" + artifact_id + R"(","classification":null,"description":null,"can_open":true})");
  EXPECT_EQ(read_text(copy), content);
  struct stat info{};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The viewer page may show it in its folder, and the view stays open.
  EXPECT_EQ(f.call("reveal", "view-1", R"({"path":)" + json_quote(copy.string()) + "}"), "ok null");
  EXPECT_TRUE(f.views.get_for_window(1, "view-1"));

  // A second save finds the copy there and leaves it, and nothing partial behind.
  const std::string again = f.call("view_save", "view-1", R"({"id":1})");
  EXPECT_TRUE(again.find(R"("kind":"output_exists")") != std::string::npos) << again;
  EXPECT_EQ(read_text(copy), content);
  EXPECT_EQ(names_in(kept), std::vector<std::string>{"plan.txt"});
}

}  // namespace
}  // namespace tuq::shell
