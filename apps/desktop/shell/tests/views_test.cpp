// Viewer windows and the view commands, forwarded files and the presence
// events, against recorded windows and the test protection layer.

#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "tuq/shell/forwarding.hpp"
#include "tuq/shell/viewer_window.hpp"

namespace tuq::shell {
namespace {

using testing::ShellFixture;

// The message is pasted in without JSON escaping, so it must hold no quote or backslash. The rest
// is the exact text of an error of kind "other", with its exit code 2.
std::string other_error(std::string_view message) {
  return R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":")" + std::string(message) +
         R"(","path":null})";
}

// A text view registered as view_open registers it, without the service.
std::uint64_t add_text_view(viewer::Views& views, std::string_view text = "hello\nworld") {
  // The text goes into a wiping buffer that is moved on into the document, and the document into
  // the session, so ownership passes along without a second copy made here.
  crypto::WipingBytes bytes(text.begin(), text.end());
  auto document = viewer::open_view_document(std::move(bytes), viewer::DocumentKind::Text);
  // EXPECT and not ASSERT, because gtest's fatal checks work only in functions that return void.
  EXPECT_TRUE(document);
  auto session = viewer::new_view_session(std::move(*document), {"ana@example.com"}, "00112233445566778899aabbccddeeff",
                                          "/files/note.tuq", "note.txt", "Bob");
  EXPECT_TRUE(session);
  // Callers build the window label "view-" plus this id, and the view commands compare that label
  // with the id in their payload.
  return views.insert(std::move(*session));
}

// The number must fill the rest of the label: 18446744073709551615 is the largest 64-bit value,
// and one more gives no id instead of wrapping to 0. A single leading plus is accepted, so
// "view-+7" and "view-7" give the same id.
TEST(ViewerLabels, OnlyViewAndADecimalNumberWithin64Bits) {
  const struct {
    std::string_view label;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"view-7", 7},
      {"view-+7", 7},
      {"view-0", 0},
      {"view-18446744073709551615", 18446744073709551615ull},
      {"view-18446744073709551616", std::nullopt},
      {"view-", std::nullopt},
      {"view-+", std::nullopt},
      {"view--7", std::nullopt},
      {"view-7a", std::nullopt},
      {"view- 7", std::nullopt},
      {"View-7", std::nullopt},
      {"main", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_label_id(c.label), c.id) << c.label;
}

// Scheme, host and path must match in full, and the path by case; a port or a user name in front
// of the host is refused. The query and the fragment are free. Development adds the two local
// addresses on port 5173 and loosens none of the other rows.
TEST(ViewerWindows, TheNavigationFilterKeepsTheWindowOnItsPage) {
  const struct {
    std::string_view url;
    bool allowed;
    bool in_development;
  } cases[] = {
      {"tuq://localhost/viewer.html?id=3", true, true},
      {"tuq://localhost/viewer.html?id=99#top", true, true},
      {"tuq://localhost/viewer.html", true, true},
      {"tuq://localhost/index.html", false, false},
      {"tuq://localhost/", false, false},
      {"tuq://localhost/Viewer.html", false, false},
      {"tuq://localhost/viewer.html/x", false, false},
      {"tuq://localhost:9/viewer.html", false, false},
      {"tuq://user@localhost/viewer.html", false, false},
      {"tuq://other/viewer.html", false, false},
      {"https://localhost/viewer.html", false, false},
      {"https://example.com/viewer.html", false, false},
      {"http://localhost:5173/viewer.html?id=1", false, true},
      {"http://127.0.0.1:5173/viewer.html", false, true},
      {"http://localhost.example/viewer.html", false, false},
      {"file:///viewer.html", false, false},
      {"viewer.html", false, false},
  };
  for (const auto& c : cases) {
    // Called without the second argument, the filter must behave as outside development, so the
    // port 5173 rows are refused here and allowed by the next check.
    EXPECT_EQ(is_viewer_url(c.url), c.allowed) << c.url;
    EXPECT_EQ(is_viewer_url(c.url, true), c.in_development) << c.url;
  }
}

TEST(ViewerWindows, ShownOnlyOnceProtectedAndNamedByTheView) {
  testing::RecordingWindows windows;
  TestContentProtection protection;
  ASSERT_TRUE(open_view_window(windows, protection, 3, "plan.pdf"));
  ASSERT_EQ(windows.requests.size(), 1u);
  const WindowRequest& r = windows.requests[0];
  EXPECT_EQ(r.label, "view-3");
  EXPECT_EQ(r.page, "viewer.html?id=3");
  EXPECT_EQ(r.title, "plan.pdf (view only)");
  EXPECT_EQ(r.inner_size, (Size{920, 1000}));
  EXPECT_EQ(r.min_inner_size, (Size{480, 360}));
  // The window is requested hidden so that protection can be applied before anything is drawn on
  // screen; showing it is a separate, later step.
  EXPECT_FALSE(r.visible);
  ASSERT_TRUE(r.navigation_filter);
  // The filter of view 3 lets id=4 through: it holds the window to the page, not to the view.
  // Keeping a window to its own view is left to the commands, which answer "not your view".
  EXPECT_TRUE(r.navigation_filter("tuq://localhost/viewer.html?id=4"));
  EXPECT_FALSE(r.navigation_filter("tuq://localhost/index.html"));
  EXPECT_EQ(protection.protected_labels, std::vector<std::string>{"view-3"});
  EXPECT_EQ(windows.log, (std::vector<std::string>{"show view-3", "focus view-3"}));

  // A desktop that refuses protection: the window goes before it was shown.
  protection.refusal = "no compositor support";
  // The window has been created by the time protection is refused, so it must be destroyed again;
  // the refusal's own text ends up in the brackets of the message.
  auto refused = open_view_window(windows, protection, 4, "plan.pdf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "can't open the viewer: this computer can't block screen capture (no compositor support)");
  EXPECT_EQ(windows.log.back(), "destroy view-4");
  EXPECT_FALSE(windows.open.contains("view-4"));

  // Protection has to succeed again, or the attempt for view 5 would stop there and never reach
  // the failing show.
  protection.refusal.reset();
  windows.fail_show = "not mapped";
  auto unshown = open_view_window(windows, protection, 5, "plan.pdf");
  ASSERT_FALSE(unshown);
  EXPECT_EQ(unshown.error().message, "can't open the viewer: not mapped");
  windows.fail_create = "out of windows";
  // fail_show is still set, yet the message is "out of windows": creation comes before showing, so
  // its failure ends the attempt first.
  EXPECT_EQ(open_view_window(windows, protection, 6, "x").error().message, "can't open the viewer: out of windows");
}

TEST(ViewCommands, InfoPagesAndTheWindowThatEndsTheView) {
  ShellFixture f;
  const std::uint64_t id = add_text_view(f.views);
  ASSERT_TRUE(open_view_window(f.windows, f.protection, id, "note.txt"));
  const std::string label = "view-" + std::to_string(id);
  // The object is left open on purpose: each call below adds its own fields and the closing brace.
  const std::string ask = R"({"id":)" + std::to_string(id);

  EXPECT_TRUE(
      f.call("view_info", label, ask + "}").starts_with(R"(ok {"file_name":"note.txt","sender":"Bob","pages":[[)"));
  // The width is held to 64..4096; the header carries the width drawn.
  for (const std::uint32_t width : {10u, 300u, 10000u}) {
    // Widths of 10 and 10000 lie outside the range and are still answered with a page, not an
    // error. Which width was drawn is read from the header in the next test.
    const std::string got = f.call("view_page", label, ask + R"(,"page":0,"width":)" + std::to_string(width) + "}");
    ASSERT_TRUE(got.starts_with("bytes ")) << got;
  }
  // Pages count from 0 and this short text fills just one, so page 1 is the first past the end.
  EXPECT_EQ(f.call("view_page", label, ask + R"(,"page":1,"width":300})"), other_error("no such page"));
  // The id belongs to a live view; the call fails because the calling window's label is not that
  // view's.
  EXPECT_EQ(f.call("view_page", "view-999", ask + R"(,"page":0,"width":300})"), other_error("not your view"));
  // The main window is stopped by the access list before the command runs, so the error is a bare
  // string and not the object that other_error builds.
  EXPECT_EQ(f.call("view_page", "main", ask + R"(,"page":0,"width":300})"),
            "err \"Command view_page not allowed by ACL\"");

  // Closing the window forgets the view.
  EXPECT_EQ(f.call("view_close", label), "ok null");
  EXPECT_FALSE(f.windows.open.contains(label));
  EXPECT_EQ(f.call("view_info", label, ask + "}"), other_error("this view has been closed"));
}

TEST(ViewCommands, PageAnswerIsWidthHeightAndPixels) {
  ShellFixture f;
  const std::uint64_t id = add_text_view(f.views);
  CommandCall c;
  c.name = "view_page";
  c.payload = JsonText{R"({"id":)" + std::to_string(id) + R"(,"page":0,"width":10})"};
  c.window_label = c.webview_label = "view-" + std::to_string(id);
  c.origin = LocalOrigin{};
  // The responder takes the command's name, so the name must be set before this line, and the call
  // is moved away only after it.
  c.responder = Responder(f.answers, c.name);
  f.router.route(std::move(c));
  auto answer = f.answers->wait_for(0);
  ASSERT_TRUE(answer);
  const auto* bytes = std::get_if<AnswerBytes>(&*answer);
  ASSERT_NE(bytes, nullptr);
  // The header is two 32-bit numbers, width then height; this check keeps the le32 reads at 0 and
  // 4 inside the answer.
  ASSERT_GE(bytes->bytes.size(), 8u);
  // Lowest byte first: 40 00 00 00 in hex reads as 64. Each byte is widened to 32 unsigned bits
  // before its shift.
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{bytes->bytes[at]} | std::uint32_t{bytes->bytes[at + 1]} << 8 |
           std::uint32_t{bytes->bytes[at + 2]} << 16 | std::uint32_t{bytes->bytes[at + 3]} << 24;
  };
  // The request asked for 10, which is raised to the lower limit of 64, and the header reports the
  // raised width.
  EXPECT_EQ(le32(0), 64u);
  // Four bytes a pixel after the 8-byte header: at 64 wide, a height of 100 would make 8 + 64 *
  // 100 * 4 = 25608 bytes.
  EXPECT_EQ(bytes->bytes.size(), 8 + std::size_t{le32(0)} * le32(4) * 4);
}

TEST(ViewCommands, LockAndSignOutCloseEveryViewerWindowButMain) {
  ShellFixture f;
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t id = add_text_view(f.views);
    ASSERT_TRUE(open_view_window(f.windows, f.protection, id, "note.txt"));
  }
  // Together with the orphan below, this shows that windows and views are cleared separately:
  // following only one of the two lists would leave the other's leftover behind.
  f.windows.open.insert("view-77");                     // a window whose view is already gone
  const std::uint64_t orphan = add_text_view(f.views);  // a view whose window is gone
  EXPECT_EQ(f.call("lock_now", "main"), "ok null");
  EXPECT_EQ(f.windows.window_labels(), std::vector<std::string>{"main"});
  // Label and id agree here, so the answer can't be "not your view"; it shows that the view itself
  // was forgotten.
  EXPECT_EQ(f.call("view_info", "view-" + std::to_string(orphan), R"({"id":)" + std::to_string(orphan) + "}"),
            other_error("this view has been closed"));
}

TEST(ViewOpen, RefusedBeforeAnythingIsAskedOrRead) {
  {
    ShellFixture f;
    EXPECT_EQ(
        f.call("view_open", "main", R"({"path":"/files/a.tuq","artifactId":"00112233445566778899aabbccddeeff"})"),
        R"(err {"deny_reason":null,"exit_code":2,"kind":"not_configured","message":"TUQ is not set up yet","path":null})");
  }
  {
    ShellFixture f(testing::company_config());
    EXPECT_EQ(f.call("view_open", "main", R"({"path":"/files/a.tuq","artifactId":"00112233445566778899aabbccddeeff"})"),
              other_error("view-only files are for personal accounts"));
    // The kind of account is settled before the person is asked to confirm, so a refusal that is
    // certain costs no prompt.
    EXPECT_EQ(f.prompt->calls(), 0);
  }
  {
    // The installed program on Linux: no file is decrypted, nobody is asked.
    ShellFixture f(testing::personal_config(), true);
    EXPECT_EQ(
        f.call("view_open", "main", R"({"path":"/files/a.tuq","artifactId":"00112233445566778899aabbccddeeff"})"),
        R"(err {"deny_reason":null,"exit_code":2,"kind":"view_unsupported","message":"view-only files can't be shown on this computer: it can't block screenshots. Open the file on a Mac or a Windows computer","path":null})");
    EXPECT_EQ(f.prompt->calls(), 0);
    // The refused open must leave no entry among the running opens that can be cancelled.
    EXPECT_TRUE(f.app->open_cancel.with([](const auto& running) { return running.empty(); }));
    EXPECT_TRUE(f.call("state", "main").find(R"("view_supported":false)") != std::string::npos);
  }
  {
    // With the test protection layer the view goes on: to the file itself.
    ShellFixture f(testing::personal_config());
    const std::string got =
        f.call("view_open", "main", R"({"path":"/files/missing.tuq","artifactId":"00112233445566778899aabbccddeeff"})");
    EXPECT_TRUE(got.starts_with("err ")) << got;
    // One prompt and then an error: confirmation comes before the file is opened, so even a
    // missing file is asked about once.
    EXPECT_EQ(f.prompt->calls(), 1);
    EXPECT_EQ(f.prompt->reasons(), std::vector<std::string>{"view a file"});
    EXPECT_TRUE(f.views.get_for_window(1, "view-1").error().detail() == "this view has been closed");
    EXPECT_TRUE(f.call("state", "main").find(R"("view_supported":true)") != std::string::npos);
  }
}

TEST(Forwarding, OnlyProtectedFilesAreQueuedAndAnnounced) {
  testing::RecordingWindows windows;
  testing::RecordingEvents events;
  Pending pending;
  // Of these arguments only the last is queued: the extension is compared without regard to case,
  // and an absolute path is not joined to the working folder.
  forward_open_files(pending, events, windows, {"/usr/bin/tuq-desktop", "--new-window", "notes.txt", "/in/BIG.TUQ"},
                     "/work");
  // The event carries no paths; the page fetches them from the queue with take_pending.
  EXPECT_EQ(events.taken(), std::vector<std::string>{"open-file null"});
  EXPECT_EQ(windows.log, (std::vector<std::string>{"unminimise main", "focus main"}));
  // Nothing to forward: no event, no window request.
  forward_open_files(pending, events, windows, {"/usr/bin/tuq-desktop"}, "/work");
  // In turn: a name that is only the extension, an empty extension, a longer extension, and a
  // leading dash, which makes the argument an option.
  forward_open_files(pending, events, windows, {"/usr/bin/tuq-desktop", ".tuq", "name.", "a.tuqx", "-x.tuq"}, "/work");
  EXPECT_TRUE(events.taken().empty());
  EXPECT_EQ(windows.log.size(), 2u);
  forward_open_files(pending, events, windows, {"/usr/bin/tuq-desktop", "sub/a.Tuq"}, "/home/ana");
  windows.open.erase("main");
  forward_open_files(pending, events, windows, {"/usr/bin/tuq-desktop", "b.tuq"}, "");
  // Two entries from the first call and two from "sub/a.Tuq"; with the main window gone, "b.tuq"
  // adds none but is still queued.
  EXPECT_EQ(windows.log.size(), 4u);
  // Paths keep their order of arrival over several calls. A relative one is joined to the folder
  // it came with, and stays relative when that folder is empty.
  EXPECT_EQ(pending.take(), (std::vector<std::filesystem::path>{"/in/BIG.TUQ", "/home/ana/sub/a.Tuq", "b.tuq"}));
  EXPECT_TRUE(pending.take().empty());
}

TEST(Forwarding, TakePendingAnswersTheQueueOnceThenNothing) {
  ShellFixture f;
  f.pending.append({"/in/one.tuq", "/in/two.tuq"});
  EXPECT_EQ(f.call("take_pending", "main"), R"(ok ["/in/one.tuq","/in/two.tuq"])");
  EXPECT_EQ(f.call("take_pending", "main"), "ok []");
}

TEST(PresenceEvents, AroundEveryConfirmationAlsoARefusedOne) {
  testing::RecordingEvents events;
  int asked = 0;
  ShellPresencePrompt prompt([&](std::string_view reason) -> std::expected<void, client::ClientError> {
    ++asked;
    EXPECT_EQ(reason, "view a file");
    return std::unexpected(client::ClientError::NotConfirmed{});
  });
  // Before the shell is attached no event goes out.
  EXPECT_FALSE(prompt.confirm("view a file"));
  EXPECT_TRUE(events.taken().empty());
  prompt.attach(events);
  auto refused = prompt.confirm("view a file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), client::ClientErrorKind::NotConfirmed);
  // The closing "presence false" must follow a refusal too, or listeners would go on taking the
  // prompt as open.
  EXPECT_EQ(events.taken(), (std::vector<std::string>{"presence true", "presence false"}));
  // One question before the attach and one after it: a prompt without a shell still asks, it just
  // announces nothing.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace tuq::shell
