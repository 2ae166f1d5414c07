// Saves a kill interrupts: a key file, a key backup and an Office conversion,
// killed where a hook holds them and at seeded random moments. What a kill
// leaves is either nothing, or named work that was noted first; the next
// start's sweep removes that, so that nothing of the key or the document
// stays but the finished files themselves. On a disk that keeps no modes
// (FAT, exFAT) the claim of a final name is known again by what every disk
// keeps.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/fault_shim.hpp"
#include "common/running_processes.hpp"
#include "refusing_mount.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/office/office_convert.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/bytes.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::RefusingMount;
using testing::ScratchFolder;
using testing::write_text;

// The wait is for the event; this only ends a hang on a busy machine.
constexpr std::chrono::seconds killed_save_deadline{45};

// The key's secret as its file holds it, and a backup's bytes: found in a
// file, it is this test's.
const crypto::Bytes key_seed(32, 0x5e);
const std::string key_seed_hex = crypto::to_hex(key_seed);
const std::string backup_bytes = "the sealed backup of this test, " + std::string(4000, 'b');

// Whether the read end gives a byte before the deadline; false at its end of
// file (the child ended without being held).
bool byte_within(int fd, std::chrono::seconds deadline) {
  pollfd ready{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int got = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
  }
}

// Every regular file below `folder` whose bytes hold `text`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && read_text(it->path()).find(text) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

enum class SavedKind : std::uint8_t { key_file, backup };

std::expected<void, std::string> save(SavedKind what, const fs::path& path) {
  if (what == SavedKind::backup) {
    auto written = write_new_file(path, crypto::as_bytes(backup_bytes));
    if (!written) return std::unexpected(written.error().message());
    return {};
  }
  const auto owner = format::Identifier::parse("acme");
  const auto key_id = crypto::KeyId::from_hex("00112233445566778899aabbccddeeff");
  auto written = core::write_key_file(path, core::KeyFileType::MaxKemSecret, *owner, *key_id, key_seed);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// What a finished save holds, to tell it from a piece of one.
std::string finished_text(SavedKind what) { return what == SavedKind::backup ? backup_bytes : key_seed_hex; }

class KilledSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(notes->file().parent_path());
    keep_work_notes(notes);
  }
  void TearDown() override { keep_work_notes(nullptr); }

  // Runs `work` in a child process, which `work` holds at its chosen point
  // after writing one byte to the descriptor it is given, and kills the child
  // there. False when the child ended without being held.
  static bool kill_when_held(const std::function<void(int reached)>& work) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      ::close(ends[0]);
      work(ends[1]);
      ::_exit(0);
    }
    ::close(ends[1]);
    const bool held = byte_within(ends[0], killed_save_deadline);
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ::close(ends[0]);
    return held;
  }

  // Runs `work` in a child process that is killed after `delay`, wherever it
  // is by then.
  static void kill_after(std::chrono::microseconds delay, const std::function<void()>& work) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      work();
      ::_exit(0);
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  // The next start's sweep, until `folder` holds only what `keep` accepts. A
  // FUSE mount hears of a killed process's closed files a moment after its
  // death, and until then its work is still held.
  void sweep_as_the_next_start(const fs::path& folder, const std::function<bool(const std::string&)>& keep) {
    const auto only_kept = [&] {
      for (const std::string& name : names_in(folder))
        if (!keep(name)) return false;
      return true;
    };
    const auto until = std::chrono::steady_clock::now() + killed_save_deadline;
    sweep_noted_work(*notes);
    while (!only_kept() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sweep_noted_work(*notes);
    }
  }

  ScratchFolder scratch;
  std::shared_ptr<const WorkNotes> notes = std::make_shared<const WorkNotes>(scratch / "state" / "unfinished-work");
};

enum class Disk : std::uint8_t { local, local_without_unnamed_files, without_modes };

struct HeldSave {
  const char* label;
  SavedKind what;
  Disk disk;
  // Held in its write, or (where the disk has neither the no-replace rename
  // nor links) between the claim of its name and the rename onto it.
  bool held_at_rename;
};

const HeldSave held_saves[] = {
    {"a key file, in its write", SavedKind::key_file, Disk::local, false},
    {"a key file, in its write, where unnamed files are refused", SavedKind::key_file,
     Disk::local_without_unnamed_files, false},
    {"a key file on a disk without modes, in its write", SavedKind::key_file, Disk::without_modes, false},
    {"a key file on a disk without modes, at its rename", SavedKind::key_file, Disk::without_modes, true},
    {"a backup, in its write", SavedKind::backup, Disk::local, false},
    {"a backup, in its write, where unnamed files are refused", SavedKind::backup, Disk::local_without_unnamed_files,
     false},
    {"a backup on a disk without modes, at its rename", SavedKind::backup, Disk::without_modes, true},
};

TEST_F(KilledSaves, AKeyFileOrBackupKilledWhereItIsHeldLeavesNothingAfterTheSweep) {
  std::unique_ptr<RefusingMount> mount;
  int index = 0;
  for (const HeldSave& c : held_saves) {
    SCOPED_TRACE(c.label);
    if (c.disk == Disk::without_modes && !mount) {
      auto made = RefusingMount::make(scratch.path(), testing::LetterCase::kept_apart, testing::Modes::none);
      if (!made) {
        std::cout << "[  SKIPPED ] no FUSE mount for this case: " << made.error() << "\n";
        continue;
      }
      mount = std::move(*made);
    }
    const fs::path folder =
        (c.disk == Disk::without_modes ? mount->root() : scratch.path()) / ("keys-" + std::to_string(++index));
    fs::create_directories(folder);
    const fs::path target = folder / (c.what == SavedKind::backup ? "keys.tuqbackup" : "agent.tuqkey");
    if (c.what == SavedKind::backup && c.disk == Disk::without_modes) {
      // A backup is saved only where the person alone can change it: a disk
      // that shows every folder open to all is refused before anything is made.
      const auto refused = save(c.what, target);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), folder.string() + " can be written by other users");
      EXPECT_TRUE(names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));
      continue;
    }
    const bool held = kill_when_held([&](int reached) {
      std::optional<test::FaultShim> refuse;
      if (c.disk == Disk::local_without_unnamed_files)
        refuse.emplace(test::FaultCall::open_unnamed, folder, EOPNOTSUPP);
      std::optional<test::WriteStall> in_write;
      std::optional<test::RenameStall> at_rename;
      if (c.held_at_rename) {
        at_rename.emplace(folder, reached);
      } else {
        in_write.emplace(folder, 0, reached);
      }
      (void)save(c.what, target);
    });
    ASSERT_TRUE(held) << "the save never reached the point it is killed at";

    sweep_as_the_next_start(folder, [](const std::string&) { return false; });
    EXPECT_TRUE(names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));
    EXPECT_TRUE(files_holding(folder, finished_text(c.what)).empty())
        << ::testing::PrintToString(files_holding(folder, finished_text(c.what)));

    // Nothing stands in the way of the next try, and the sweep after it
    // leaves the finished file alone.
    auto again = save(c.what, target);
    ASSERT_TRUE(again) << again.error();
    sweep_noted_work(*notes);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{target.filename().string()});
    EXPECT_NE(read_text(target).find(finished_text(c.what)), std::string::npos);
  }
}

// An open's or a send's move onto a disk that keeps no modes claims its
// final name first, as a key file's does: a kill between the claim and the
// rename leaves the empty claim, a file or a folder, which the next start
// knows again by its note, its time and the partial beside it.
TEST_F(KilledSaves, AClaimOnADiskWithoutModesIsKnownAgainAfterAKill) {
  auto made = RefusingMount::make(scratch.path(), testing::LetterCase::kept_apart, testing::Modes::none);
  if (!made) GTEST_SKIP() << "no FUSE mount for this case: " << made.error();
  const std::unique_ptr<RefusingMount> mount = std::move(*made);
  const std::string secret = "what an open decrypted, " + std::string(3000, 'p');
  struct Case {
    const char* label;
    std::string final_name;
    std::function<void(const fs::path& folder)> move;
  };
  const Case cases[] = {
      {"a file", "letter.txt",
       [&](const fs::path& folder) {
         auto file = UnfinishedFile::create(folder, partial_prefix, FinishedMode::usual);
         if (!file || ::write(file->fd(), secret.data(), secret.size()) != static_cast<ssize_t>(secret.size())) return;
         (void)move_into_place(std::move(*file), folder / "letter.txt", ReplaceExisting::no);
       }},
      {"a folder", "project",
       [&](const fs::path& folder) {
         const FileHandle parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         auto unpacked = UnfinishedFolder::create(parent, folder, partial_prefix);
         if (!unpacked) return;
         auto inside = unpacked->make_file(unpacked->root().fd(), "a.txt");
         if (!inside || ::write(inside->fd(), secret.data(), secret.size()) != static_cast<ssize_t>(secret.size()))
           return;
         inside->close();
         (void)unpacked->move_to("project");
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = mount->root() / ("claimed-" + std::to_string(++index));
    fs::create_directories(folder);
    const bool held = kill_when_held([&](int reached) {
      const test::RenameStall at_rename(folder, reached);
      c.move(folder);
    });
    ASSERT_TRUE(held) << "the move never reached its rename";
    // Left: the claim under the final name, beside the partial.
    EXPECT_EQ(names_in(folder).size(), 2U) << ::testing::PrintToString(names_in(folder));

    sweep_as_the_next_start(folder, [](const std::string&) { return false; });
    EXPECT_TRUE(names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));
    EXPECT_TRUE(files_holding(folder, secret).empty());
  }
}

// Killed wherever a seeded random delay lands: before the file is made, in
// its write, at its naming, or after it. Each kill leaves, after the sweep,
// finished files whole under their names and nothing else.
TEST_F(KilledSaves, SavesKilledAtRandomMomentsLeaveOnlyFinishedFiles) {
  std::unique_ptr<RefusingMount> mount;
  if (auto made = RefusingMount::make(scratch.path(), testing::LetterCase::kept_apart, testing::Modes::none)) {
    mount = std::move(*made);
  } else {
    std::cout << "[  SKIPPED ] the disk without modes: " << made.error() << "\n";
  }
  std::vector<Disk> disks = {Disk::local, Disk::local_without_unnamed_files};
  if (mount) disks.push_back(Disk::without_modes);
  std::mt19937 random(82);
  int index = 0;
  for (const Disk disk : disks) {
    for (const SavedKind what : {SavedKind::key_file, SavedKind::backup}) {
      SCOPED_TRACE(::testing::Message() << "disk " << static_cast<int>(disk) << ", save " << static_cast<int>(what));
      const fs::path folder =
          (disk == Disk::without_modes ? mount->root() : scratch.path()) / ("random-" + std::to_string(++index));
      fs::create_directories(folder);
      for (int round = 0; round < 6; ++round) {
        const std::chrono::microseconds delay(std::uniform_int_distribution<int>(0, 20'000)(random));
        kill_after(delay, [&] {
          std::optional<test::FaultShim> refuse;
          if (disk == Disk::local_without_unnamed_files)
            refuse.emplace(test::FaultCall::open_unnamed, folder, EOPNOTSUPP);
          for (int file = 0;; ++file)
            (void)save(what, folder / ("saved-" + std::to_string(round) + "-" + std::to_string(file)));
        });
      }
      const auto finished = [](const std::string& name) { return name.starts_with("saved-"); };
      sweep_as_the_next_start(folder, finished);
      for (const std::string& name : names_in(folder)) {
        ASSERT_TRUE(finished(name)) << name;
        // A claim left empty under a final name would be one too.
        EXPECT_NE(read_text(folder / name).find(finished_text(what)), std::string::npos) << name;
      }
    }
  }
}

// The key agent's pair is one piece of work: killed in the secret key's
// write, in the public key's, or at any moment of a run of them, what the
// sweep leaves is whole pairs and at most a public half, never a secret key
// file without its public half, and no piece of either.
TEST_F(KilledSaves, TheKeyAgentsPairKilledBetweenItsFilesLeavesNoSecretKeyAlone) {
  const auto pairs_only = [](const fs::path& folder) {
    for (const std::string& name : names_in(folder)) {
      if (name.ends_with(".kem.pub")) {
        EXPECT_TRUE(core::load_kem_public_file(folder / name)) << name;
        continue;
      }
      ASSERT_TRUE(name.ends_with(".kem.key")) << "a piece of the work is left: " << name;
      const std::string base = name.substr(0, name.size() - std::string_view(".kem.key").size());
      EXPECT_TRUE(fs::exists(folder / (base + ".kem.pub"))) << "a secret key file without its public half: " << name;
    }
  };
  // The secret key file's text, in bytes: the public key's write comes after it.
  const std::uint64_t secret_file_size = [&] {
    const fs::path sized = scratch / "sized";
    fs::create_directories(sized);
    auto written = write_agent_kem_key_files("acme", sized);
    EXPECT_TRUE(written);
    return written ? static_cast<std::uint64_t>(fs::file_size(written->secret_file)) : 0;
  }();
  struct Held {
    const char* label;
    std::uint64_t after_bytes;
    bool without_unnamed_files;
  };
  const Held held_pairs[] = {
      {"in the secret key's write", 0, false},
      {"in the public key's write", secret_file_size, false},
      {"in the public key's write, where unnamed files are refused", secret_file_size, true},
  };
  int index = 0;
  for (const Held& c : held_pairs) {
    SCOPED_TRACE(c.label);
    const fs::path folder = scratch / ("pair-" + std::to_string(++index));
    fs::create_directories(folder);
    const bool held = kill_when_held([&](int reached) {
      std::optional<test::FaultShim> refuse;
      if (c.without_unnamed_files) refuse.emplace(test::FaultCall::open_unnamed, folder, EOPNOTSUPP);
      const test::WriteStall in_write(folder, c.after_bytes, reached);
      (void)write_agent_kem_key_files("acme", folder);
    });
    ASSERT_TRUE(held) << "the pair never reached the point it is killed at";
    sweep_as_the_next_start(folder, [](const std::string&) { return false; });
    EXPECT_TRUE(names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));
    pairs_only(folder);
  }

  std::mt19937 random(96);
  for (const bool without_unnamed_files : {false, true}) {
    SCOPED_TRACE(without_unnamed_files ? "killed at random, unnamed files refused" : "killed at random");
    const fs::path folder = scratch / ("random-pairs-" + std::to_string(++index));
    fs::create_directories(folder);
    for (int round = 0; round < 8; ++round) {
      const std::chrono::microseconds delay(std::uniform_int_distribution<int>(0, 20'000)(random));
      kill_after(delay, [&] {
        std::optional<test::FaultShim> refuse;
        if (without_unnamed_files) refuse.emplace(test::FaultCall::open_unnamed, folder, EOPNOTSUPP);
        for (;;) (void)write_agent_kem_key_files("acme", folder);
      });
    }
    sweep_as_the_next_start(
        folder, [](const std::string& name) { return name.ends_with(".kem.pub") || name.ends_with(".kem.key"); });
    pairs_only(folder);
  }
}

// The conversion's folder holds a copy of the sender's document and the
// converter's profile: killed while the converter runs, or at a random moment
// before, the next start's sweep leaves nothing of it in the temporary folder,
// and no converter runs on.
class KilledConversion : public KilledSaves {
 protected:
  void SetUp() override {
    KilledSaves::SetUp();
    fs::create_directories(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    write_text(document, "the sender's own words, which only the conversion may copy");
    // As LibreOffice's own starter does, the program started starts the
    // converter, soffice.bin, as a child of its own and waits for it. The
    // converter runs until it is killed.
    write_text(stand_in,
               "#!/bin/sh\nif [ \"$1\" != soffice.bin ]; then \"$0\" soffice.bin \"$@\" & wait; exit 1; fi\n"
               "while :; do sleep 1; done\n");
    fs::permissions(stand_in, fs::perms::owner_all);
  }
  void TearDown() override {
    tuq::testing::stop_processes_mentioning({converting_here});
    ::unsetenv("TMPDIR");
    KilledSaves::TearDown();
  }

  void convert(const fs::path& converter, ConversionSeal seal) const {
    (void)convert_with_libreoffice(converter, document,
                                   ConverterTiming{std::chrono::milliseconds(10), std::chrono::seconds(300)}, seal);
  }

  // The converter of a conversion in the temporary folder; its arguments
  // name its copy there.
  [[nodiscard]] std::vector<pid_t> converters_running() const {
    return tuq::testing::processes_mentioning({converting_here, "soffice.bin"});
  }

  // Runs a conversion in a child process, killed once its converter runs.
  // False when the converter never started.
  bool kill_while_converting(const fs::path& converter, ConversionSeal seal) {
    return kill_when_held([&](int reached) {
      std::thread watcher([&] {
        while (converters_running().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const char byte = 1;
        if (::write(reached, &byte, 1) != 1) return;
      });
      watcher.detach();
      convert(converter, seal);
    });
  }

  void expect_no_converter_left_by_a_kill(const fs::path& converter) {
    for (const ConversionSeal seal : {ConversionSeal::Whole, ConversionSeal::NetworkOnly}) {
      SCOPED_TRACE(seal == ConversionSeal::Whole ? "in the sandbox" : "without a network");
      ASSERT_TRUE(kill_while_converting(converter, seal)) << "the converter never started";
      EXPECT_EQ(tuq::testing::processes_left_mentioning({converting_here}), std::vector<pid_t>{});
      expect_nothing_left();
    }
  }

  // Nothing of the document and no conversion folder in the temporary folder.
  void expect_nothing_left() {
    sweep_as_the_next_start(temporary, [](const std::string&) { return false; });
    EXPECT_TRUE(names_in(temporary).empty()) << ::testing::PrintToString(names_in(temporary));
    EXPECT_TRUE(files_holding(temporary, read_text(document)).empty());
  }

  fs::path temporary = scratch / "tmp";
  // What the command line of each process of a conversion here holds: the
  // copy's path, or the conversion folder's.
  std::string converting_here = temporary.string() + "/";
  fs::path document = scratch / "report.docx";
  // Laid out as an installation is: a sandbox shows the installation only.
  fs::path stand_in = scratch / "office" / "program" / "soffice";
};

TEST_F(KilledConversion, AConversionKilledWhileTheConverterRunsLeavesNothingAfterTheSweep) {
  ASSERT_TRUE(kill_while_converting(stand_in, ConversionSeal::NetworkOnly)) << "the converter never started";
  // The kill left the folder with the copy in it, noted.
  ASSERT_EQ(names_in(temporary).size(), 1U);
  EXPECT_TRUE(names_in(temporary).front().starts_with(".tuq-convert-"));
  EXPECT_FALSE(files_holding(temporary, read_text(document)).empty());
  expect_nothing_left();
}

// The converter ends with the program that started it, and so does whatever
// it started: the stand-in's soffice.bin, or LibreOffice's own, which outlive
// the program LibreOffice's starter is. In the sandbox and without it.
TEST_F(KilledConversion, AConversionKilledWhileTheConverterRunsLeavesNoConverterRunning) {
  expect_no_converter_left_by_a_kill(stand_in);
}

TEST_F(KilledConversion, AConversionKilledWhileLibreOfficeRunsLeavesNoneOfItRunning) {
  const std::optional<fs::path> libreoffice = find_soffice();
  if (!libreoffice) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  // Text LibreOffice lays out for minutes, far longer than the wait for its
  // end: left running, it would still be converting when the wait is over.
  std::string text;
  for (int line = 0; line < 500'000; ++line)
    text += "Line " + std::to_string(line) + " of the sender's long document, with words enough to fill it.\n";
  write_text(document, text);
  expect_no_converter_left_by_a_kill(*libreoffice);
}

TEST_F(KilledConversion, ConversionsKilledAtRandomMomentsLeaveNothingAfterTheSweep) {
  std::mt19937 random(6);
  for (int round = 0; round < 6; ++round) {
    const std::chrono::microseconds delay(std::uniform_int_distribution<int>(0, 60'000)(random));
    kill_after(delay, [&] { convert(stand_in, ConversionSeal::NetworkOnly); });
  }
  EXPECT_EQ(tuq::testing::processes_left_mentioning({converting_here}), std::vector<pid_t>{});
  expect_nothing_left();
}

}  // namespace
}  // namespace tuq::client
