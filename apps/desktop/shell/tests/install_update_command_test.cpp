// The install command installs and nothing more: a second call installs
// nothing and restarts nothing. The restart is a command of its own, which
// the page makes from a button that says it restarts. A "Later" pressed
// while the download is held therefore leaves the program running with the
// version installed; only the restart command ends it. A failed download
// installs nothing and restarts nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "shell_fixture.hpp"
#include "tuq/app/update.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/updater/install_update.hpp"

namespace tuq::shell {
namespace {

// A download that waits until the test lets it go, then succeeds or fails.
struct HeldDownload {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool fails = false;
  std::optional<std::string> left_behind;

  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
  }
  bool wait_until_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class HeldUpdater final : public updater::Updater {
 public:
  static inline const crypto::Bytes package = {'p', 'k', 'g'};
  static inline const std::string url = "https://updates.example.com/tuq-9.9.9.tar.gz";

  explicit HeldUpdater(HeldDownload& held) : held_(held) {}
  updater::UpdaterResult<std::optional<updater::UpdateDescription>> check() override {
    return std::optional<updater::UpdateDescription>(updater::UpdateDescription{"9.9.9", url, "c2ln"});
  }
  updater::UpdaterResult<crypto::Bytes> download(const updater::UpdateDescription&, std::uint64_t) override {
    held_.enter_and_wait();
    if (held_.fails)
      return std::unexpected(
          updater::UpdaterError{.text = "the download failed: transfer closed with 3 bytes remaining to read"});
    return package;
  }
  updater::UpdaterResult<updater::InstallNotice> install(const updater::UpdateDescription&, crypto::ByteView) override {
    ++installs;
    return updater::InstallNotice{.left_behind = held_.left_behind};
  }
  static inline std::atomic<int> installs = 0;

 private:
  HeldDownload& held_;
};

struct InstallCommand {
  explicit InstallCommand(HeldDownload& held)
      : pending_update([&held] {
          return updater::UpdaterServices{
              [&held](std::string_view) -> updater::UpdaterResult<std::unique_ptr<updater::Updater>> {
                return std::unique_ptr<updater::Updater>(std::make_unique<HeldUpdater>(held));
              },
              [] {}, std::nullopt, std::nullopt};
        }),
        env{*f.app, f.pending, pending_update, f.views, f.windows, f.events, f.opener, f.dialogs, f.protection} {
    const app::UpdateOffer offer{"9.9.9", "", 1'760'000'000, "linux-x86_64",
                                 app::PlatformRelease{HeldUpdater::url, HeldUpdater::package.size(),
                                                      crypto::to_hex(crypto::sha512(HeldUpdater::package)), "c2ln"}};
    pending_update.offer.with([&](std::optional<app::UpdateOffer>& held_offer) { held_offer = offer; });
  }

  std::string call(std::string_view command = "install_update") {
    Invocation invocation{std::string(command), "main", json::Object{}, env};
    const Answer answer =
        command == "install_update" ? bodies::install_update(invocation) : bodies::restart_for_update(invocation);
    return testing::answer_line(answer);
  }
  bool ended_for_restart() {
    std::lock_guard lock(f.windows.mutex);
    return std::find(f.windows.log.begin(), f.windows.log.end(), "end for restart") != f.windows.log.end();
  }

  testing::ShellFixture f;
  PendingUpdate pending_update;
  CommandEnv env;
};

TEST(InstallUpdateCommand, AnInstallHeldInItsDownloadEndsInstalledAndOnlyTheRestartCommandRestarts) {
  if (!app::update_source()) GTEST_SKIP() << "this build has no update source";
  HeldDownload held;
  InstallCommand command(held);
  HeldUpdater::installs = 0;
  auto install = std::async(std::launch::async, [&] { return command.call(); });
  ASSERT_TRUE(held.wait_until_entered());
  // Meanwhile the page's "Later" only changes the page: nothing is asked here.
  EXPECT_FALSE(command.pending_update.install.installed_version());
  held.release();
  EXPECT_EQ(install.get(), "ok null");
  EXPECT_EQ(command.pending_update.install.installed_version(), std::optional<std::string>("9.9.9"));
  EXPECT_FALSE(command.ended_for_restart()) << "an install alone never restarts";
  // A retry of the install, after a page error or a reload: nothing again.
  EXPECT_EQ(command.call(), "ok null");
  EXPECT_EQ(HeldUpdater::installs, 1);
  EXPECT_FALSE(command.ended_for_restart()) << "a second install restarts nothing";
  // "Restart now", or the install's own button once it is done.
  EXPECT_EQ(command.call("restart_for_update"), "ok null");
  EXPECT_TRUE(command.ended_for_restart());
}

TEST(InstallUpdateCommand, TheRestartBeforeAnInstallRestartsNothing) {
  HeldDownload held;
  InstallCommand command(held);
  EXPECT_EQ(
      command.call("restart_for_update"),
      R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"update failed: no update has been installed to restart into","path":null})");
  EXPECT_FALSE(command.ended_for_restart());
}

TEST(InstallUpdateCommand, AnOldVersionLeftBehindIsTheInstallsAnswer) {
  if (!app::update_source()) GTEST_SKIP() << "this build has no update source";
  HeldDownload held;
  held.left_behind = "the previous version's files stayed in /opt/.quillora.update-abc, which could not be removed";
  held.release();
  InstallCommand command(held);
  EXPECT_EQ(command.call(), "ok \"" + *held.left_behind + "\"");
  EXPECT_FALSE(command.ended_for_restart());
}

TEST(InstallUpdateCommand, AFailedDownloadInstallsNothingAndRestartsNothing) {
  if (!app::update_source()) GTEST_SKIP() << "this build has no update source";
  HeldDownload held;
  held.fails = true;
  held.release();
  InstallCommand command(held);
  EXPECT_EQ(
      command.call(),
      R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"update failed: the download failed: transfer closed with 3 bytes remaining to read","path":null})");
  EXPECT_FALSE(command.pending_update.install.installed_version());
  EXPECT_FALSE(command.ended_for_restart());
}

}  // namespace
}  // namespace tuq::shell
