// Opens and sends that do not finish: what a killed process leaves in the
// output folder (no named file that holds plaintext; what must have a name is
// removed at the next start, and only once its owner is gone), what the way
// out removes while the work still runs, the named fallback where a file
// system refuses unnamed files, and the modes of what an open writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/fault_shim.hpp"
#include "client/artifact_files.hpp"
#include "common/pipe.hpp"
#include "common/unprivileged.hpp"
#include "protocol/test_service.hpp"
#include "refusing_mount.hpp"
#include "scratch_folder.hpp"
#include "send/sending.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/saved_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/format/io.hpp"
#include "common/outside_tools.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::RefusingMount;
using testing::ScratchFolder;
using testing::tree_of;
using testing::write_text;

// A write that should come within seconds may take many more on a busy
// machine under a sanitizer: the wait is for the event, this only ends a hang.
constexpr std::chrono::seconds generous_deadline{45};

// Text no other file holds: found in a file, it is this test's plaintext.
std::string plaintext(std::size_t size) {
  const std::string line = "plaintext of the unfinished-work test, line by line\n";
  std::string text;
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

bool is_work_name(const std::string& name) {
  return (name.starts_with(".tuq-partial-") && name.size() == 19) ||
         (name.starts_with(".tuq-folder-") && name.size() == 18);
}

bool readable_within(int fd, std::chrono::milliseconds deadline) {
  pollfd ready{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int got = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
  }
}

using ::tuq::testing::Pipe;

// The umask for one case, as it was afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

enum class Work { open_file, open_folder, send };

class UnfinishedWork : public ::testing::Test {
 protected:
  struct Protected {
    fs::path path;
    core::VerifiedArtifact verified;
    crypto::KeyShare service_share;
    crypto::KeyShare recipient_share;
  };

  void SetUp() override {
    fs::create_directories(notes->file().parent_path());
    keep_work_notes(notes);
    write_text(scratch / "letter.txt", plaintext(1 << 20));
    // The folder's first file is large, so that the unpacking is held up
    // inside it; more follow in a subfolder.
    write_text(scratch / "project" / "a-large.txt", plaintext(1 << 20));
    write_text(scratch / "project" / "b.txt", "bee");
    write_text(scratch / "project" / "sub" / "c.txt", "sea");
    auto archive = zip_folder_into(scratch / "project", scratch.path());
    ASSERT_TRUE(archive) << archive.error().message();
    folder_archive = read_text(archive->path());
    letter.emplace(protect("letter.txt", read_text(scratch / "letter.txt")));
    project.emplace(protect("project.zip", folder_archive, std::string(core::folder_content_type)));
  }

  void TearDown() override { keep_work_notes(nullptr); }

  // What the notes hold: the paths, in the order noted.
  [[nodiscard]] std::vector<std::string> noted() const {
    std::vector<std::string> paths;
    const std::string text = read_text(notes->file());
    for (std::size_t start = 0, end = 0; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
      paths.push_back(text.substr(start, end - start));
    return paths;
  }

  Protected protect(const std::string& name, std::string_view content, std::optional<std::string> content_type = {}) {
    const auto& keys = test::test_service_keys();
    core::PackRequest request = test::test_pack_request(sender, recipient, content.size());
    request.manifest = core::make_single_file_manifest(name, content.size());
    request.manifest.files.front().content_type = std::move(content_type);
    const auto path = scratch / (name + ".tuq");
    test::write_test_file(request, content, path);
    core::TrustStore trust;
    trust.insert(*format::Identifier::parse("sender-co"), sender.signing_key->public_key());
    auto verified = tuq::test::verify_artifact_file(path, trust);
    EXPECT_TRUE(verified);
    auto service_share = core::open_envelope(verified->header, format::EnvelopeRole::Service, keys.service_kem_key);
    auto recipient_share =
        core::open_envelope(verified->header, format::EnvelopeRole::RecipientOrganization, *recipient.kem_key);
    EXPECT_TRUE(service_share && recipient_share);
    return {path, std::move(*verified), std::move(*service_share), std::move(*recipient_share)};
  }

  static std::expected<OpenedFile, ClientError> open(const Protected& file, const fs::path& output) {
    auto received = ReceivedFile::open(file.path);
    if (!received) return std::unexpected(std::move(received.error()));
    return open_to_folder(*received, file.verified, file.service_share.view(), file.recipient_share.view(),
                          OpenTarget{output});
  }

  // The work's own result, whatever it made.
  std::expected<void, ClientError> run(Work work, const fs::path& output) {
    switch (work) {
      case Work::open_file:
        if (auto opened = open(*letter, output); !opened) return std::unexpected(std::move(opened.error()));
        return {};
      case Work::open_folder:
        if (auto opened = open(*project, output); !opened) return std::unexpected(std::move(opened.error()));
        return {};
      case Work::send: {
        const fs::path input = scratch / "letter.txt";
        core::PackRequest request = test::test_pack_request(sender, recipient, fs::file_size(input));
        auto source = format::ByteSource::open_file(input, 8192);
        if (!source) return std::unexpected(ClientError::io(source.error()));
        core::ByteSourceInput reader(std::move(*source));
        auto packed = detail::pack_beside(request, reader, output / "letter.tuq");
        if (!packed) return std::unexpected(std::move(packed.error()));
        if (auto placed = move_into_place(std::move(packed->temp), output / "letter.tuq", ReplaceExisting::no); !placed)
          return std::unexpected(std::move(placed.error()));
        return {};
      }
    }
    return {};
  }

  // What the finished work is named in the output folder.
  static std::string final_name(Work work) {
    switch (work) {
      case Work::open_file: return "letter.txt";
      case Work::open_folder: return "project";
      case Work::send: return "letter.tuq";
    }
    return {};
  }

  // The bytes written below the output folder when the work is held up: a
  // quarter into the file, or for a folder a quarter into its large file,
  // after the whole archive was decrypted.
  [[nodiscard]] std::uint64_t halfway(Work work) const {
    constexpr std::uint64_t quarter = 1 << 18;
    return work == Work::open_folder ? folder_archive.size() + quarter : quarter;
  }

  // A FUSE file system keeps a file that was unlinked while open under a
  // hidden name until the kernel tells it the file was closed, which for a
  // killed process comes a little after its end: waited for, so that only
  // what the work itself left is looked at.
  void settle_hidden_entries(const fs::path& folder) const {
    if (!on_refusing_mount()) return;
    const auto until = std::chrono::steady_clock::now() + generous_deadline;
    const auto hidden = [&folder] {
      for (const std::string& name : names_in(folder))
        if (name.starts_with(".fuse_hidden")) return true;
      return false;
    };
    while (hidden() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The next start's sweep, until `folder` holds only `kept`. A FUSE mount
  // hears of a killed process's closed files a moment after its death, and
  // until then the work is still held.
  void sweep_as_the_next_start(const fs::path& folder, const std::vector<std::string>& kept = {}) {
    const auto until = std::chrono::steady_clock::now() + generous_deadline;
    sweep_noted_work(*notes);
    while (on_refusing_mount() && names_in(folder) != kept && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sweep_noted_work(*notes);
    }
  }

  // Where the work's output folders are made.
  [[nodiscard]] virtual fs::path outputs() const { return scratch.path(); }
  // Whether they lie on the FUSE mount (no unnamed files there, and an open
  // file's entry is kept under a hidden name until it is closed).
  [[nodiscard]] virtual bool on_refusing_mount() const { return false; }

  ScratchFolder scratch;
  // The program's state: where this process's named work is noted.
  std::shared_ptr<const WorkNotes> notes = std::make_shared<const WorkNotes>(scratch / "state" / "unfinished-work");
  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg recipient = test::test_org("acme");
  std::string folder_archive;
  std::optional<Protected> letter;
  std::optional<Protected> project;
};

enum class Where { local_disk, refusing_mount };

// The same work on a local disk and on a file system that has no unnamed
// files, no no-replace rename and no hard links.
class UnfinishedWorkOn : public UnfinishedWork, public ::testing::WithParamInterface<Where> {
 protected:
  void SetUp() override {
    if (GetParam() == Where::refusing_mount) {
      auto made = RefusingMount::make(scratch.path());
      if (!made) GTEST_SKIP() << "no FUSE mount for this case: " << made.error();
      mount = std::move(*made);
    }
    UnfinishedWork::SetUp();
  }
  void TearDown() override {
    UnfinishedWork::TearDown();
    mount.reset();
  }

  [[nodiscard]] fs::path outputs() const override { return mount ? mount->root() : scratch.path(); }
  [[nodiscard]] bool on_refusing_mount() const override { return mount != nullptr; }

  std::unique_ptr<RefusingMount> mount;
};

INSTANTIATE_TEST_SUITE_P(Places, UnfinishedWorkOn, ::testing::Values(Where::local_disk, Where::refusing_mount),
                         [](const ::testing::TestParamInfo<Where>& place) {
                           return place.param == Where::local_disk ? "LocalDisk" : "RefusingMount";
                         });

struct Interrupted {
  const char* label;
  Work work;
  bool unnamed_refused;    // the file system refuses unnamed files
  bool leaves_named_work;  // until the next start
};

const Interrupted interrupted_cases[] = {
    {"a file open", Work::open_file, false, false},
    {"a file open where unnamed files are refused", Work::open_file, true, true},
    // A folder being unpacked needs a name; the archive it comes from does not.
    {"a folder open", Work::open_folder, false, true},
    {"a folder open where unnamed files are refused", Work::open_folder, true, true},
    {"a send", Work::send, false, false},
    {"a send where unnamed files are refused", Work::send, true, true},
};

TEST_P(UnfinishedWorkOn, AKilledProcessLeavesNothingTheNextStartKeeps) {
  int index = 0;
  for (const Interrupted& c : interrupted_cases) {
    SCOPED_TRACE(c.label);
    const fs::path output = outputs() / ("output-" + std::to_string(++index));
    fs::create_directories(output);
    Pipe reached;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<test::FaultShim> refuse;
      if (c.unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, output, EOPNOTSUPP);
      const test::WriteStall stall(output, halfway(c.work), reached.write_end());
      (void)run(c.work, output);
      ::_exit(0);
    }
    const bool held_up = readable_within(reached.read_end(), generous_deadline);
    // While its owner runs, the sweep of a second instance leaves the work alone.
    const std::vector<std::string> running = names_in(output);
    sweep_noted_work(*notes);
    const std::vector<std::string> swept = names_in(output);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held_up) << "the work never reached the middle of its output";
    EXPECT_EQ(swept, running);
    settle_hidden_entries(output);

    const std::vector<std::string> left = names_in(output);
    EXPECT_EQ(left.size(), c.leaves_named_work || on_refusing_mount() ? 1u : 0u) << ::testing::PrintToString(left);
    for (const std::string& name : left) EXPECT_TRUE(is_work_name(name)) << name;

    sweep_as_the_next_start(output);
    EXPECT_TRUE(names_in(output).empty()) << ::testing::PrintToString(names_in(output));

    // No empty folder or partial file stands in the way of the next try.
    auto again = run(c.work, output);
    ASSERT_TRUE(again) << again.error().message();
    settle_hidden_entries(output);
    EXPECT_EQ(names_in(output), std::vector<std::string>{final_name(c.work)});
  }
  EXPECT_EQ(read_text(outputs() / "output-1" / "letter.txt"), read_text(scratch / "letter.txt"));
  EXPECT_EQ(tree_of(outputs() / "output-3" / "project"), tree_of(scratch / "project"));
}

// Where the file system has neither the no-replace rename nor hard links, a
// move first claims the final name with an empty entry: a kill between the
// claim and the rename leaves that entry under the name the person will look
// for. The claim is noted before it is made, so the next start removes it as
// it removes any other unfinished work, and the next try gets the name.
TEST_P(UnfinishedWorkOn, AKillBetweenTheClaimAndTheRenameLeavesNothingUnderTheName) {
  if (!on_refusing_mount()) GTEST_SKIP() << "this disk has the no-replace rename: no name is claimed";
  int index = 0;
  for (const Work work : {Work::open_file, Work::send}) {
    SCOPED_TRACE(final_name(work));
    const fs::path output = outputs() / ("claimed-" + std::to_string(++index));
    fs::create_directories(output);
    Pipe reached;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const test::RenameStall stall(output, reached.write_end());
      (void)run(work, output);
      ::_exit(0);
    }
    const bool held_up = readable_within(reached.read_end(), generous_deadline);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held_up) << "the move never reached its rename";
    settle_hidden_entries(output);
    // The kill left the claim, empty, under the final name.
    const std::vector<std::string> left = names_in(output);
    EXPECT_NE(std::ranges::find(left, final_name(work)), left.end()) << ::testing::PrintToString(left);

    sweep_as_the_next_start(output);
    EXPECT_TRUE(names_in(output).empty()) << ::testing::PrintToString(names_in(output));
    auto again = run(work, output);
    ASSERT_TRUE(again) << again.error().message();
    settle_hidden_entries(output);
    EXPECT_EQ(names_in(output), std::vector<std::string>{final_name(work)});
    // A later start leaves the finished file that took the claim's place alone.
    sweep_noted_work(*notes);
    EXPECT_EQ(names_in(output), std::vector<std::string>{final_name(work)});
  }
}

// A file put over an existing one (a send written over an earlier one, an
// exported trail) takes a passing name beside it first, whether it was
// written unnamed or not: a kill between that name and the rename leaves the
// earlier file and a noted partial, which the next start removes.
struct Replacing {
  const char* label;
  // The replacement written and moved over `target`.
  std::function<void(const fs::path& target, const std::string& content)> replace;
};

const Replacing replacing_cases[] = {
    {"an open's or a send's file",
     [](const fs::path& target, const std::string& content) {
       auto file = UnfinishedFile::create(target.parent_path(), partial_prefix, FinishedMode::owner_only);
       if (!file || ::write(file->fd(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) return;
       (void)move_into_place(std::move(*file), target, ReplaceExisting::yes);
     }},
    {"an export beside what it replaces",
     [](const fs::path& target, const std::string& content) {
       (void)save_chosen_file(target, crypto::as_bytes(content), FinishedMode::usual, ReplaceExisting::yes);
     }},
};

TEST_P(UnfinishedWorkOn, AKillBeforeAReplacementsRenameLeavesTheEarlierFileAlone) {
  const std::string earlier = "the earlier file";
  const std::string replacement = "the replacement, " + std::string(5000, 'r');
  int index = 0;
  for (const Replacing& c : replacing_cases) {
    SCOPED_TRACE(c.label);
    const fs::path output = outputs() / ("replaced-" + std::to_string(++index));
    fs::create_directories(output);
    const fs::path target = output / "report.tuq";
    write_text(target, earlier);
    Pipe reached;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const test::RenameStall stall(output, reached.write_end());
      c.replace(target, replacement);
      ::_exit(0);
    }
    const bool held_up = readable_within(reached.read_end(), generous_deadline);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held_up) << "the replacement never reached its rename";
    settle_hidden_entries(output);
    const std::vector<std::string> left = names_in(output);
    ASSERT_EQ(left.size(), 2U) << ::testing::PrintToString(left);
    for (const std::string& name : left) {
      if (name == "report.tuq") continue;
      EXPECT_TRUE(is_work_name(name)) << name;
    }

    sweep_as_the_next_start(output, {"report.tuq"});
    settle_hidden_entries(output);
    EXPECT_EQ(names_in(output), std::vector<std::string>{"report.tuq"});
    EXPECT_EQ(read_text(target), earlier);

    // Let through, the replacement takes the name, and the sweep after it leaves it.
    c.replace(target, replacement);
    sweep_noted_work(*notes);
    settle_hidden_entries(output);
    EXPECT_EQ(names_in(output), std::vector<std::string>{"report.tuq"});
    EXPECT_EQ(read_text(target), replacement);
  }
}

// A name noted before it is made whose note cannot be written is told as the
// notes' failure, at the folder that holds them, however much room the
// folder written to has; nothing is left there but what was there before.
TEST_F(UnfinishedWork, AFailedNoteOfASavedFileIsToldAsTheNotesOwn) {
  const std::string earlier = "the earlier file";
  struct Case {
    const char* label;
    bool unnamed_refused;
    bool replaces;  // something is at the target before
    std::function<std::expected<void, ClientError>(const fs::path& target)> save;
  };
  const Case cases[] = {
      {"a file put over another", false, true,
       [](const fs::path& target) -> std::expected<void, ClientError> {
         auto file = UnfinishedFile::create(target.parent_path(), partial_prefix, FinishedMode::owner_only);
         if (!file) return std::unexpected(std::move(file.error()));
         if (auto placed = move_into_place(std::move(*file), target, ReplaceExisting::yes); !placed)
           return std::unexpected(std::move(placed.error()));
         return {};
       }},
      {"an export put over another", false, true,
       [](const fs::path& target) {
         return save_chosen_file(target, crypto::as_bytes("new"), FinishedMode::usual, ReplaceExisting::yes);
       }},
      {"an export where unnamed files are refused", true, false,
       [](const fs::path& target) {
         return save_chosen_file(target, crypto::as_bytes("new"), FinishedMode::usual, ReplaceExisting::yes);
       }},
      {"a key backup where unnamed files are refused", true, false,
       [](const fs::path& target) { return write_new_file(target, crypto::as_bytes("sealed")); }},
  };
  const fs::path settings = notes->file().parent_path();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path output = scratch / ("saved-" + std::to_string(++index));
    fs::create_directories(output);
    const fs::path target = output / "saved.file";
    if (c.replaces) write_text(target, earlier);
    std::expected<void, ClientError> saved;
    {
      std::optional<test::FaultShim> refuse;
      if (c.unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, output, EOPNOTSUPP);
      const test::FaultShim settings_full(test::FaultCall::write, settings, ENOSPC);
      saved = c.save(target);
    }
    ASSERT_FALSE(saved);
    ASSERT_EQ(saved.error().kind(), ClientErrorKind::Io) << saved.error().message();
    EXPECT_TRUE(saved.error().message().starts_with("Quillora can't keep its notes in ")) << saved.error().message();
    EXPECT_NE(saved.error().message().find("No space left on device"), std::string::npos);
    EXPECT_EQ(saved.error().get_if<ClientError::Io>()->where, settings);
    EXPECT_EQ(names_in(output), c.replaces ? std::vector<std::string>{"saved.file"} : std::vector<std::string>{});
    if (c.replaces) {
      EXPECT_EQ(read_text(target), earlier);
    }
  }
}

// Notes that cannot be reached at all (here their folder is a file) stop
// only a name that needs a note: an open whose file is linked unnamed into
// place goes through, a file put over another is refused as the notes'.
TEST_F(UnfinishedWork, NotesOutOfReachStopOnlyANameThatNeedsOne) {
  write_text(scratch / "not-a-folder", "");
  keep_work_notes(std::make_shared<const WorkNotes>(scratch / "not-a-folder" / "unfinished-work"));
  const fs::path output = scratch / "out";
  fs::create_directories(output);
  auto opened = open(*letter, output);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(read_text(output / "letter.txt"), read_text(scratch / "letter.txt"));

  auto file = UnfinishedFile::create(output, partial_prefix, FinishedMode::owner_only);
  ASSERT_TRUE(file) << file.error().message();
  auto replaced = move_into_place(std::move(*file), output / "letter.txt", ReplaceExisting::yes);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().message().starts_with("Quillora can't keep its notes in "))
      << replaced.error().message();
  EXPECT_EQ(names_in(output), std::vector<std::string>{"letter.txt"});
  EXPECT_EQ(read_text(output / "letter.txt"), read_text(scratch / "letter.txt"));
}

// A name that something else takes while the work runs (after the open has
// looked for it) is never replaced: the work ends with AlreadyExists, what
// took the name keeps it, and nothing of the work is left. On the FUSE mount
// this is the claim the move makes in place of the no-replace rename.
TEST_P(UnfinishedWorkOn, ANameTakenWhileTheWorkRunsIsNeverReplaced) {
  int index = 0;
  for (const Work work : {Work::open_file, Work::open_folder, Work::send}) {
    SCOPED_TRACE(final_name(work));
    const fs::path output = outputs() / ("taken-" + std::to_string(++index));
    fs::create_directories(output);
    Pipe reached;
    Pipe resume;
    std::expected<void, ClientError> result;
    {
      const test::WriteStall stall(output, halfway(work), reached.write_end(), resume.read_end());
      std::thread worker([&] { result = run(work, output); });
      const bool held_up = readable_within(reached.read_end(), generous_deadline);
      if (held_up) write_text(output / final_name(work), "someone else's");
      const char go = 1;
      EXPECT_EQ(::write(resume.write_end(), &go, 1), 1);
      worker.join();
      ASSERT_TRUE(held_up) << "the work never reached the middle of its output";
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientErrorKind::AlreadyExists) << result.error().message();
    EXPECT_EQ(read_text(output / final_name(work)), "someone else's");
    settle_hidden_entries(output);
    EXPECT_EQ(names_in(output), std::vector<std::string>{final_name(work)});
  }
}

// How the child that ran the work while its process went out ended.
enum class WayOut : int { clean = 0, never_held_up, nothing_named_to_remove, named_work_left, work_finished };

TEST_P(UnfinishedWorkOn, TheWayOutRemovesNamedWorkAndTheWorkersFailAfterwards) {
  const Interrupted cases[] = {
      {"a file open where unnamed files are refused", Work::open_file, true, true},
      {"a folder open", Work::open_folder, false, true},
      {"a send where unnamed files are refused", Work::send, true, true},
  };
  int index = 0;
  for (const Interrupted& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path output = outputs() / ("output-" + std::to_string(++index));
    fs::create_directories(output);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The worker writes on its own thread, as in the program; this thread
      // is the program's main thread on its way out.
      Pipe reached;
      Pipe resume;
      std::optional<test::FaultShim> refuse;
      if (c.unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, output, EOPNOTSUPP);
      const test::WriteStall stall(output, halfway(c.work), reached.write_end(), resume.read_end());
      bool finished = false;
      std::thread worker([&] { finished = run(c.work, output).has_value(); });
      WayOut end = WayOut::clean;
      if (!readable_within(reached.read_end(), generous_deadline)) {
        end = WayOut::never_held_up;
      } else if (names_in(output).empty()) {
        end = WayOut::nothing_named_to_remove;
      } else {
        discard_unfinished_work();
        // A FUSE file system keeps an open file's entry, under a hidden name,
        // until it is closed: there the work is gone once the worker has
        // stopped, which the check after the process ended sees.
        if (!names_in(output).empty() && !on_refusing_mount()) end = WayOut::named_work_left;
      }
      const char go = 1;
      // A worker that never hears it stays held, and the join below says so by hanging.
      [[maybe_unused]] const ssize_t told = ::write(resume.write_end(), &go, 1);
      worker.join();
      if (end == WayOut::clean && finished) end = WayOut::work_finished;
      ::_exit(static_cast<int>(end));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<WayOut>(WEXITSTATUS(status)), WayOut::clean) << "see WayOut: " << WEXITSTATUS(status);
    settle_hidden_entries(output);
    EXPECT_TRUE(names_in(output).empty()) << ::testing::PrintToString(names_in(output));
  }
}

// Once the way out begins, a sink into unfinished work fails at its next
// buffer, unnamed or named alike: a long open or send stops there instead of
// writing on to its end. In a child: the way out is for the whole process.
TEST_F(UnfinishedWork, TheWayOutStopsTheWritingAtTheNextBuffer) {
  for (const bool unnamed_refused : {false, true}) {
    SCOPED_TRACE(unnamed_refused ? "named" : "unnamed");
    const fs::path output = outputs() / (unnamed_refused ? "named" : "unnamed");
    fs::create_directories(output);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<test::FaultShim> refuse;
      if (unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, output, EOPNOTSUPP);
      auto file = UnfinishedFile::create(output, partial_prefix, FinishedMode::owner_only);
      if (!file) ::_exit(10);
      format::ByteSink sink = file->sink(4096);
      const crypto::Bytes block(8192, 0x5a);
      if (!sink.write_all(block)) ::_exit(11);
      discard_unfinished_work();
      auto after = sink.write_all(block);
      if (after || after.error() != std::errc::operation_canceled) ::_exit(12);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not created, 11: the first write failed, 12: the write after went on";
    EXPECT_TRUE(names_in(output).empty()) << ::testing::PrintToString(names_in(output));
  }
}

// A full disk ends the work with nothing left under any name, whether the
// file was unnamed or not.
TEST_P(UnfinishedWorkOn, AFullDiskLeavesNothingEitherWay) {
  int index = 0;
  for (const Work work : {Work::open_file, Work::open_folder, Work::send}) {
    for (const bool unnamed_refused : {false, true}) {
      SCOPED_TRACE(::testing::Message() << final_name(work) << (unnamed_refused ? ", named" : ", unnamed"));
      const fs::path output = outputs() / ("full-" + std::to_string(++index));
      fs::create_directories(output);
      std::expected<void, ClientError> result;
      {
        const test::FaultShim full(test::FaultCall::write, output, ENOSPC);
        std::optional<test::FaultShim> refuse;
        if (unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, output, EOPNOTSUPP);
        result = run(work, output);
        EXPECT_GE(full.failed(), 1u);
      }
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find("No space left on device"), std::string::npos)
          << result.error().message();
      settle_hidden_entries(output);
      EXPECT_TRUE(names_in(output).empty()) << ::testing::PrintToString(names_in(output));
    }
  }
}

// The sweep takes what was noted, in our own form, owned by this user and
// held by no process; a name that was never noted is a sender's or someone
// else's, whatever it looks like.
TEST_F(UnfinishedWork, TheSweepTakesOnlyNotedWorkThatNoProcessHolds) {
  const fs::path folder = scratch / "output";
  struct Entry {
    const char* name;
    bool noted;
    bool removed;
  };
  const Entry entries[] = {
      {".tuq-partial-Ab12Cd", true, true},    // a partial file
      {".tuq-partial-Xy34Zw", true, true},    // a folder being unpacked, with its contents
      {".tuq-folder-Qw12Er", true, true},     // a sent folder's archive
      {".tuq-partial-Lk09Jh", true, false},   // held by a running process
      {".tuq-partial-ABCDEF", false, false},  // a sender's name, opened here
      {".tuq-partial-notes", true, false},    // not a name of ours
      {".tuq-partial-Ab12C", true, false},   {".tuq-partial-Ab12Cd.txt", true, false}, {".tmpAb12Cd", true, false},
      {"report.pdf", true, false},           {".tuq-partial-Sy12Mb", true, false},  // a link, whatever it leads to
  };
  for (const Entry& entry : entries) {
    write_text(folder / entry.name, "x");
    if (entry.noted) {
      ASSERT_TRUE(notes->note(folder / entry.name));
    }
  }
  fs::remove(folder / ".tuq-partial-Xy34Zw");
  write_text(folder / ".tuq-partial-Xy34Zw" / "sub" / "a.txt", "unpacked");
  fs::remove(folder / ".tuq-partial-Sy12Mb");
  write_text(scratch / "elsewhere.txt", "keep");
  fs::create_symlink(scratch / "elsewhere.txt", folder / ".tuq-partial-Sy12Mb");
  // Noted, then gone by itself, or in a folder that is not there now (a
  // stick that is not plugged in): the one is forgotten, the other kept.
  ASSERT_TRUE(notes->note(folder / ".tuq-partial-Gone00"));
  ASSERT_TRUE(notes->note(scratch / "unplugged" / ".tuq-partial-Stck00"));
  const int held = ::open((folder / ".tuq-partial-Lk09Jh").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  sweep_noted_work(*notes);
  for (const Entry& entry : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / entry.name)), !entry.removed) << entry.name;
  EXPECT_EQ(read_text(scratch / "elsewhere.txt"), "keep");
  // What stays noted: what a running process holds, the link (not removed,
  // so looked at again) and the folder out of reach.
  EXPECT_EQ(noted(), (std::vector<std::string>{(folder / ".tuq-partial-Lk09Jh").string(),
                                               (folder / ".tuq-partial-Sy12Mb").string(),
                                               (scratch / "unplugged" / ".tuq-partial-Stck00").string()}));
  ::close(held);
}

// Another user's work is that user's to remove. The program runs as an
// ordinary user, so the sweep runs in a child that has become nobody: beside
// work of its own, noted with it in the same folder, lies work of the test's
// user (root), which it must leave.
TEST_F(UnfinishedWork, TheSweepLeavesAnotherUsersWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's work needs root; run as root, as CI does";
  const uid_t user = ::tuq::testing::unprivileged_user();
  const fs::path folder = scratch / "shared";
  const fs::path state = scratch / "nobody-state";
  fs::create_directories(folder);
  fs::create_directories(state);
  for (const fs::path& path : {scratch.path(), folder, state}) ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  const fs::path others = folder / ".tuq-partial-Ot45Hr";
  const fs::path own = folder / ".tuq-partial-Ow67Nd";
  write_text(others, "x");

  const auto outcome = ::tuq::testing::run_unprivileged([&] {
    const WorkNotes child_notes(state / "unfinished-work");
    if (!child_notes.note(others) || !child_notes.note(own)) return std::string("not noted");
    write_text(own, "x");
    sweep_noted_work(child_notes);
    return std::string(fs::exists(others) ? "others kept" : "others removed") + ", " +
           (fs::exists(own) ? "own kept" : "own removed");
  });
  ASSERT_TRUE(outcome) << "the unprivileged sweep did not run";
  EXPECT_EQ(*outcome, "others kept, own removed");
  EXPECT_TRUE(fs::exists(others));
}

// A file or folder a sender named like our work opens under that name and
// outlives the next start, beside an open of ours that was killed there.
TEST_F(UnfinishedWork, ASendersNameLikeOursSurvivesTheSweep) {
  const fs::path output = scratch / "chosen";
  fs::create_directories(output);
  const Protected named_like_ours = protect(".tuq-partial-ABCDEF", "the sender's own file");
  auto opened = open(named_like_ours, output);
  ASSERT_TRUE(opened) << opened.error().message();

  Pipe reached;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const test::WriteStall stall(output, halfway(Work::open_folder), reached.write_end());
    (void)run(Work::open_folder, output);
    ::_exit(0);
  }
  const bool held_up = readable_within(reached.read_end(), generous_deadline);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(held_up) << "the work never reached the middle of its output";
  ASSERT_EQ(names_in(output).size(), 2u) << ::testing::PrintToString(names_in(output));

  sweep_noted_work(*notes);
  EXPECT_EQ(names_in(output), std::vector<std::string>{".tuq-partial-ABCDEF"});
  EXPECT_EQ(read_text(output / ".tuq-partial-ABCDEF"), "the sender's own file");
  EXPECT_TRUE(noted().empty()) << ::testing::PrintToString(noted());
}

// A tree far deeper than a process may hold descriptors goes whole: the
// removal keeps one folder open at a time.
TEST_F(UnfinishedWork, TheSweepRemovesATreeOfAnyDepth) {
  constexpr int depth = 1500;
  const fs::path folder = scratch / "output";
  fs::create_directories(folder / ".tuq-partial-Deep00");
  ASSERT_TRUE(notes->note(folder / ".tuq-partial-Deep00"));
  int at = ::open((folder / ".tuq-partial-Deep00").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int level = 0; level < depth; ++level) {
    const int file = ::openat(at, "plaintext.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "x", 1), 1);
    ::close(file);
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0);
    if (level % 100 == 0) {
      ASSERT_EQ(::mkdirat(at, "empty", 0700), 0);
    }
    const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(below, 0);
    ::close(at);
    at = below;
  }
  ::close(at);

  // In a child with few descriptors, so that the depth is past the limit
  // wherever the test runs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(10);
    sweep_noted_work(*notes);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));
}

// An opened file or folder gets the modes a new file gets, as a copy would
// (the modes the archive records are not used); a protected file stays its
// owner's. The same where unnamed files are refused.
TEST_P(UnfinishedWorkOn, ModesFollowTheUmask) {
  if (std::system("command -v zip > /dev/null") != 0) GTEST_SKIP() << "zip is not installed";
  write_text(scratch / "made" / "run.sh", "#!/bin/sh\n");
  write_text(scratch / "made" / "docs" / "a.txt", "alpha");
  fs::permissions(scratch / "made" / "run.sh", fs::perms(0755));
  ASSERT_EQ(tuq::testing::run_tool(("cd '" + (scratch / "made").string() + "' && zip -q -r ../made.zip .").c_str()), 0);
  const Protected made = protect("made.zip", read_text(scratch / "made.zip"), std::string(core::folder_content_type));

  struct Case {
    mode_t umask;
    bool unnamed_refused;
    mode_t file;
    mode_t folder;
  };
  const Case cases[] = {
      {022, false, 0644, 0755},
      {022, true, 0644, 0755},
      {077, false, 0600, 0700},
      {077, true, 0600, 0700},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << (c.unnamed_refused ? ", named" : ""));
    const fs::path output = outputs() / ("modes-" + std::to_string(++index));
    fs::create_directories(output);
    const ScopedUmask mask(c.umask);
    std::optional<test::FaultShim> refuse;
    if (c.unnamed_refused) refuse.emplace(test::FaultCall::open_unnamed, output, EOPNOTSUPP);
    ASSERT_TRUE(run(Work::open_file, output));
    auto folder = open(made, output);
    ASSERT_TRUE(folder) << folder.error().message();
    ASSERT_TRUE(run(Work::send, output));
    if (refuse) {
      EXPECT_EQ(refuse->failed(), 3u);
    }
    settle_hidden_entries(output);
    EXPECT_EQ(names_in(output), (std::vector<std::string>{"letter.tuq", "letter.txt", "made"}));

    EXPECT_EQ(mode_of(output / "letter.txt"), c.file);
    EXPECT_EQ(mode_of(output / "made"), c.folder);
    EXPECT_EQ(mode_of(output / "made" / "docs"), c.folder);
    EXPECT_EQ(mode_of(output / "made" / "docs" / "a.txt"), c.file);
    EXPECT_EQ(mode_of(output / "made" / "run.sh"), c.file);
    EXPECT_EQ(mode_of(output / "letter.tuq"), 0600u);
  }
}

}  // namespace
}  // namespace tuq::client
