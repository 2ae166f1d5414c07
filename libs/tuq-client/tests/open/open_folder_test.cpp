#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pipe.hpp"
#include "client/fault_shim.hpp"
#include "client/artifact_files.hpp"
#include "client/raw_zip.hpp"
#include "protocol/test_service.hpp"
#include "refusing_mount.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"

namespace tuq::client {
namespace {

using testing::names_in;
using testing::read_text;
using testing::ScratchFolder;
using testing::tree_of;
using testing::write_text;

std::string testing_disk_text(std::string_view disk) {
  return "This disk (" + std::string(disk) +
         ") doesn't keep files private to you: anyone who uses this computer could read what is saved there. Choose "
         "a folder on this computer's own disk.";
}

// A protected file made here, verified, with both of its shares.
class OpenToFolder : public ::testing::Test {
 protected:
  struct Protected {
    std::filesystem::path path;
    core::VerifiedArtifact verified;
    crypto::KeyShare service_share;
    crypto::KeyShare recipient_share;
  };

  Protected protect(const std::string& name, std::string_view content, std::optional<std::string> content_type = {}) {
    const auto& keys = test::test_service_keys();
    core::PackRequest request = test::test_pack_request(sender, recipient, content.size());
    request.manifest = core::make_single_file_manifest(name, content.size());
    request.manifest.files.front().content_type = std::move(content_type);
    const auto path = scratch / ("file-" + std::to_string(++made) + ".tuq");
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

  std::expected<OpenedFile, ClientError> open(const Protected& file) {
    auto received = ReceivedFile::open(file.path);
    if (!received) return std::unexpected(std::move(received.error()));
    return open_to_folder(*received, file.verified, file.service_share.view(), file.recipient_share.view(),
                          OpenTarget{output()});
  }

  [[nodiscard]] std::filesystem::path output() const { return scratch / "deep" / "output"; }

  std::string folder_archive() {
    write_text(scratch / "src" / "a.txt", "alpha");
    write_text(scratch / "src" / "sub" / "b.txt", "beta");
    auto archive = zip_folder_into(scratch / "src", scratch.path());
    EXPECT_TRUE(archive);
    return read_text(archive->path());
  }

  void expect_no_partial_files() {
    if (!std::filesystem::exists(output())) return;
    for (const std::string& name : names_in(output())) EXPECT_FALSE(name.starts_with(".tuq-partial-")) << name;
  }

  ScratchFolder scratch;
  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg recipient = test::test_org("acme");
  int made = 0;
};

TEST_F(OpenToFolder, AFileGetsItsNameInAFolderMadeForIt) {
  const Protected file = protect("report.pdf", "the report");
  auto opened = open(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path, output() / "report.pdf");
  EXPECT_EQ(read_text(opened->path), "the report");
  EXPECT_EQ(opened->sender, "sender-co");
  EXPECT_EQ(opened->artifact_id, crypto::to_hex(file.verified.header.artifact_id));
  EXPECT_EQ(names_in(output()), std::vector<std::string>{"report.pdf"});
  // The mode any new file gets here, as a copy would have it.
  write_text(scratch / "copied.pdf", "the report");
  EXPECT_EQ(std::filesystem::status(opened->path).permissions(),
            std::filesystem::status(scratch / "copied.pdf").permissions());
}

TEST_F(OpenToFolder, AnExistingFileIsNeverReplaced) {
  write_text(output() / "report.pdf", "mine");
  auto opened = open(protect("report.pdf", "theirs"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(opened.error().message(),
            (output() / "report.pdf").string() + " already exists (use --overwrite or choose another directory)");
  EXPECT_EQ(read_text(output() / "report.pdf"), "mine");
  EXPECT_EQ(names_in(output()), std::vector<std::string>{"report.pdf"});

  // Nor is a link planted under the final name followed.
  std::filesystem::create_symlink(scratch / "target.txt", output() / "planted.txt");
  auto planted = open(protect("planted.txt", "theirs"));
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(scratch / "target.txt"));
  expect_no_partial_files();
}

TEST_F(OpenToFolder, FolderArchivesByTheirName) {
  const std::string archive = folder_archive();
  const std::string folder_type(core::folder_content_type);
  struct Case {
    std::string name;
    std::string folder;
  };
  const Case cases[] = {{"photos.zip", "photos"}, {"plain", "plain"}, {"Photos.ZIP", "Photos.ZIP"}};
  for (const Case& c : cases) {
    auto opened = open(protect(c.name, archive, folder_type));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    EXPECT_EQ(opened->path, output() / c.folder);
    EXPECT_EQ(tree_of(opened->path), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  }
  auto empty = open(protect(".zip", archive, folder_type));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "artifact rejected: unsafe file name in manifest: \"\"");
  // Upper-case content type is not the folder type: the archive is kept as a file.
  auto file = open(protect("kept.zip", archive, "application/vnd.tuq.folder+ZIP"));
  ASSERT_TRUE(file);
  EXPECT_EQ(read_text(output() / "kept.zip"), archive);
  expect_no_partial_files();
}

TEST_F(OpenToFolder, AnUnsafeArchiveLeavesNothing) {
  const std::string hostile =
      test::build_raw_zip({test::raw_stored("fine.txt", "x"), test::raw_stored("../evil", "x")});
  auto opened = open(protect("hostile.zip", hostile, std::string(core::folder_content_type)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "artifact rejected: folder cannot be extracted safely: unsafe entry \"../evil\": relative path component");
  // Not even the output folder the open made for it.
  EXPECT_FALSE(std::filesystem::exists(output()));
  EXPECT_FALSE(std::filesystem::exists(output().parent_path() / "evil"));

  std::filesystem::create_directories(output() / "taken");
  auto taken = open(protect("taken.zip", folder_archive(), std::string(core::folder_content_type)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(names_in(output()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(names_in(output() / "taken").empty());
}

TEST_F(OpenToFolder, APayloadAlteredAfterVerificationLeavesNoPartialFile) {
  const Protected file = protect("a.txt", std::string(100000, 'a'));
  std::string bytes = read_text(file.path);
  bytes[bytes.size() / 2] ^= 0x01;
  write_text(file.path, bytes);
  auto opened = open(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::Artifact);
  EXPECT_FALSE(std::filesystem::exists(output()));
}

// A failure to write the output is the output's (Io, with the system's
// reason and the user's folder), never a rejected file; nothing is left.
TEST_F(OpenToFolder, OutputFailuresAreIoNeverARejectedFile) {
  const std::string folder_type(core::folder_content_type);
  std::filesystem::create_directories(output());
  struct Case {
    std::string label;
    std::string name;
    std::string content;
    std::optional<std::string> type;
    test::FaultCall call;
    int error;
    std::string text;
  };
  const std::string shown = output().string();
  const std::string big(200000, 'b');
  const std::string archive = folder_archive();
  const std::vector<Case> cases = {
      {"full disk while decrypting",
       "big.bin",
       big,
       {},
       test::FaultCall::write,
       ENOSPC,
       "saving the opened file in " + shown + ": No space left on device"},
      {"quota while decrypting",
       "big.bin",
       big,
       {},
       test::FaultCall::write,
       EDQUOT,
       "saving the opened file in " + shown + ": Disk quota exceeded"},
      {"flush of a file",
       "report.pdf",
       "the report",
       {},
       test::FaultCall::fsync,
       EIO,
       "writing " + shown + "/report.pdf: Input/output error"},
      {"flush of a file in a folder", "photos.zip", archive, folder_type, test::FaultCall::fdatasync, EIO,
       "writing " + shown + "/photos/a.txt: Input/output error"},
      {"flush of a folder", "photos.zip", archive, folder_type, test::FaultCall::fsync, EIO,
       "writing " + shown + "/photos/sub: Input/output error"},
      {"close in a folder", "photos.zip", archive, folder_type, test::FaultCall::close, EIO,
       "writing " + shown + "/photos/a.txt: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::expected<OpenedFile, ClientError> opened;
    {
      const Protected file = protect(c.name, c.content, c.type);
      const test::FaultShim fault(c.call, output(), c.error);
      opened = open(file);
      EXPECT_GE(fault.failed(), 1u);
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(opened.error().message(), c.text);
    EXPECT_TRUE(names_in(output()).empty());
  }
}

// An open into a folder that did not exist makes it with its parents, and a
// failed one takes away again what it made; a folder that can't be made
// below a read-only one names that one.
TEST_F(OpenToFolder, AFailedOpenLeavesNoFolderItMade) {
  const Protected altered = [&] {
    Protected file = protect("a.txt", std::string(100000, 'a'));
    std::string bytes = read_text(file.path);
    bytes[bytes.size() / 2] ^= 0x01;
    write_text(file.path, bytes);
    return file;
  }();
  ASSERT_FALSE(std::filesystem::exists(scratch / "deep"));
  auto opened = open(altered);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::Artifact);
  EXPECT_FALSE(std::filesystem::exists(scratch / "deep"));

  // A folder that was there stays, and so does what the person put in one made before.
  std::filesystem::create_directories(scratch / "deep");
  write_text(scratch / "deep" / "mine.txt", "mine");
  ASSERT_FALSE(open(altered));
  EXPECT_EQ(names_in(scratch / "deep"), std::vector<std::string>{"mine.txt"});

  {
    const test::FaultShim read_only(test::FaultCall::make_folder, scratch / "deep", EROFS);
    opened = open(protect("b.txt", "bee"));
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::Io);
  EXPECT_EQ(opened.error().message(), "creating " + output().string() + ": Read-only file system");
  EXPECT_EQ(opened.error().get_if<ClientError::Io>()->where, scratch / "deep");
  EXPECT_EQ(names_in(scratch / "deep"), std::vector<std::string>{"mine.txt"});
}

// Another user who can write a folder above the output folder swaps it for
// one of their own while the open runs, at each step it takes: the open is
// held up there (the shim waits on a pipe), the folders are swapped, and the
// open goes on. What was decrypted lands only in the folder that was checked,
// wherever it was moved, or nowhere; never in the folder put in its place.
class OutputSwap : public OpenToFolder {
 protected:
  enum class Swapped : std::uint8_t { output_folder, folder_above };
  // Where the step is held up; `none` swaps before the open begins.
  enum class Step : std::uint8_t { none, partial_made, decrypting, named, unpacked };

  using Pipe = ::tuq::testing::Pipe;

  // Moves the folder aside and puts one anyone may write in its place; the
  // folder checked is then found under `aside()`.
  void swap(Swapped which) {
    const std::filesystem::path moved = which == Swapped::output_folder ? output() : scratch / "deep";
    std::filesystem::rename(moved, moved.string() + "-aside");
    for (const std::filesystem::path& folder : {scratch / "deep", output()}) {
      if (std::filesystem::exists(folder)) continue;
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
  }
  [[nodiscard]] std::filesystem::path aside(Swapped which) const {
    return which == Swapped::output_folder ? scratch / "deep" / "output-aside" : scratch / "deep-aside" / "output";
  }

  // Runs the open, held up at `step` while the folders are swapped.
  std::expected<OpenedFile, ClientError> open_with_swap(const Protected& file, std::size_t size, Step step,
                                                        Swapped which) {
    if (step == Step::none) {
      swap(which);
      return open(file);
    }
    Pipe reached;
    Pipe resume;
    std::optional<test::CallStall> call;
    std::optional<test::WriteStall> write;
    switch (step) {
      case Step::partial_made:
        call.emplace(test::StalledCall::open_unnamed, output(), reached.ends[1], resume.ends[0]);
        break;
      // Halfway through what is decrypted.
      case Step::decrypting: write.emplace(output(), size / 2, reached.ends[1], resume.ends[0]); break;
      case Step::named: call.emplace(test::StalledCall::link, output(), reached.ends[1], resume.ends[0]); break;
      case Step::unpacked:
        call.emplace(test::StalledCall::make_folder, output(), reached.ends[1], resume.ends[0]);
        break;
      case Step::none: break;
    }
    std::expected<OpenedFile, ClientError> opened = std::unexpected(ClientError::other("not run"));
    std::atomic<bool> ended{false};
    std::thread opening([&] {
      opened = open(file);
      ended.store(true);
      // Wakes the wait below when the open ended without being held up.
      const char mark = 0;
      EXPECT_EQ(::write(reached.ends[1], &mark, 1), 1);
    });
    // The open's own pace decides when it gets there: a generous deadline only ends a hang.
    pollfd wait{.fd = reached.ends[0], .events = POLLIN, .revents = 0};
    const bool held = ::poll(&wait, 1, 300000) == 1 && !ended.load();
    EXPECT_TRUE(held) << "the open never reached the step";
    if (held) swap(which);
    const char go = 1;
    EXPECT_EQ(::write(resume.ends[1], &go, 1), 1);
    opening.join();
    return opened;
  }
};

TEST_F(OutputSwap, TheBytesLandOnlyInTheFolderChecked) {
  const std::string folder_type(core::folder_content_type);
  const std::string big(300000, 'p');
  const std::string archive = folder_archive();
  struct Case {
    const char* label;
    Step step;
    bool folder;  // a sent folder, else a file
    bool refused;
  };
  const Case cases[] = {
      {"before the open: the check refuses the folder put there", Step::none, false, true},
      {"a file, once its partial file is made", Step::partial_made, false, false},
      {"a file, while it is decrypted", Step::decrypting, false, false},
      {"a file, as it is named", Step::named, false, false},
      {"a folder, once its archive's partial file is made", Step::partial_made, true, false},
      {"a folder, while its archive is decrypted", Step::decrypting, true, false},
      {"a folder, as it is unpacked", Step::unpacked, true, false},
  };
  for (const Swapped which : {Swapped::output_folder, Swapped::folder_above}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (which == Swapped::output_folder ? " (the output folder)" : " (above it)"));
      std::filesystem::remove_all(scratch / "deep");
      std::filesystem::remove_all(scratch / "deep-aside");
      std::filesystem::create_directories(output());
      std::filesystem::permissions(output(), std::filesystem::perms::owner_all);
      // A big file, so that the write held up comes while it is decrypted.
      const std::string content = c.folder ? archive : big;
      const Protected file = protect(c.folder ? "photos.zip" : "big.bin", content,
                                     c.folder ? std::optional<std::string>(folder_type) : std::nullopt);
      auto opened = open_with_swap(file, content.size(), c.step, which);
      EXPECT_TRUE(names_in(output()).empty()) << "written into the folder put in its place";
      if (c.refused) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), output().string() + " can be written by other users");
        continue;
      }
      ASSERT_TRUE(opened) << opened.error().message();
      if (c.folder) {
        EXPECT_EQ(opened->path, aside(which) / "photos");
        EXPECT_EQ(read_text(aside(which) / "photos" / "a.txt"), "alpha");
        EXPECT_EQ(read_text(aside(which) / "photos" / "sub" / "b.txt"), "beta");
      } else {
        EXPECT_EQ(opened->path, aside(which) / "big.bin");
        EXPECT_EQ(read_text(aside(which) / "big.bin"), big);
      }
    }
  }
}

// The same with two users, as on a computer people share: the person (a
// process of its own, dropped to nobody) opens into a private folder inside
// a shared project folder, and another user, who can write the shared
// folder, swaps the person's folder for a folder of their own that anyone
// may write while the open runs.
TEST_F(OutputSwap, AnotherUsersFolderPutInPlaceReceivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "two users need root to be made; run as root, as CI does";
  constexpr uid_t person = 65534;
  constexpr uid_t other = 65533;
  const std::string folder_type(core::folder_content_type);
  const std::string big(300000, 'q');
  const std::string archive = folder_archive();
  struct Case {
    const char* label;
    Step step;
    bool folder;
    Swapped which;
  };
  const Case cases[] = {
      {"a file while it is decrypted, the output folder swapped", Step::decrypting, false, Swapped::output_folder},
      {"a file as it is named, a folder above swapped", Step::named, false, Swapped::folder_above},
      {"a folder as it is unpacked, the output folder swapped", Step::unpacked, true, Swapped::output_folder},
      {"a folder while its archive is decrypted, a folder above swapped", Step::decrypting, true,
       Swapped::folder_above},
  };
  // What the person reads: the scratch folder and the protected files in it.
  std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_read |
                                                   std::filesystem::perms::others_exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(scratch / "deep");
    std::filesystem::remove_all(scratch / "deep-aside");
    // The shared folder, and the person's own private folder in it.
    ASSERT_EQ(::mkdir((scratch / "deep").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((scratch / "deep").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(output().c_str(), 0700), 0);
    ASSERT_EQ(::chown(output().c_str(), person, person), 0);
    const std::string content = c.folder ? archive : big;
    const Protected file = protect(c.folder ? "photos.zip" : "big.bin", content,
                                   c.folder ? std::optional<std::string>(folder_type) : std::nullopt);
    ASSERT_EQ(::chmod(file.path.c_str(), 0644), 0);

    Pipe reached;
    Pipe resume;
    const pid_t opening = ::fork();
    ASSERT_GE(opening, 0);
    if (opening == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(person, person, person) != 0 ||
          ::setresuid(person, person, person) != 0)
        ::_exit(3);
      std::optional<test::CallStall> call;
      std::optional<test::WriteStall> write;
      if (c.step == Step::decrypting) {
        write.emplace(output(), content.size() / 2, reached.ends[1], resume.ends[0]);
      } else {
        call.emplace(c.step == Step::named ? test::StalledCall::link : test::StalledCall::make_folder, output(),
                     reached.ends[1], resume.ends[0]);
      }
      auto opened = open(file);
      ::_exit(opened ? 0 : 1);
    }
    pollfd wait{.fd = reached.ends[0], .events = POLLIN, .revents = 0};
    const bool held = ::poll(&wait, 1, 300000) == 1;
    EXPECT_TRUE(held) << "the open never reached the step";
    if (held) {
      // The other user's swap: the person's folder (or the one above it) moved aside, one of theirs in its place.
      const std::filesystem::path moved = c.which == Swapped::output_folder ? output() : scratch / "deep";
      std::filesystem::rename(moved, moved.string() + "-aside");
      for (const std::filesystem::path& folder : {scratch / "deep", output()}) {
        if (std::filesystem::exists(folder)) continue;
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
      }
    }
    const char go = 1;
    EXPECT_EQ(::write(resume.ends[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(opening, &status, 0), opening);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open failed (1) or could not become the person (3)";
    EXPECT_TRUE(names_in(output()).empty()) << "written into the other user's folder";
    const std::filesystem::path checked = aside(c.which);
    if (c.folder) {
      EXPECT_EQ(read_text(checked / "photos" / "a.txt"), "alpha");
      EXPECT_EQ(std::filesystem::status(checked / "photos").permissions() & std::filesystem::perms::others_write,
                std::filesystem::perms::none);
    } else {
      EXPECT_EQ(read_text(checked / "big.bin"), big);
    }
    struct stat placed{};
    ASSERT_EQ(::stat((checked / (c.folder ? "photos" : "big.bin")).c_str(), &placed), 0);
    EXPECT_EQ(placed.st_uid, person);
  }
}

// Named work is noted beside the configuration before it is made: a note
// that cannot be taken is told as itself, at the settings folder, whatever
// the output folder's disk has room for.
TEST_F(OpenToFolder, AFailedNoteIsToldAsTheNotesOwn) {
  const std::filesystem::path home = scratch / "home";
  const std::filesystem::path settings = home / ".config" / "tuq";
  std::filesystem::create_directories(settings);
  std::filesystem::create_directories(output());
  const char* const home_before = std::getenv("HOME");
  const std::string kept_home = home_before ? home_before : "";
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  keep_work_notes(std::make_shared<const WorkNotes>(settings / "unfinished-work"));
  struct Case {
    const char* label;
    bool folder;  // a sent folder (its workspace is noted), else a file kept named
    test::FaultCall call;
    int error;
    std::string text;
  };
  const std::string full =
      "Quillora can't keep its notes in ~/.config/tuq: No space left on device. Free some space on that disk and "
      "try again.";
  const Case cases[] = {
      {"a folder's workspace, the settings disk full", true, test::FaultCall::write, ENOSPC, full},
      {"a file on a disk without unnamed files, the settings disk full", false, test::FaultCall::write, ENOSPC, full},
      {"a quota on the settings disk", true, test::FaultCall::write, EDQUOT,
       "Quillora can't keep its notes in ~/.config/tuq: Disk quota exceeded. Free some space on that disk and try "
       "again."},
      {"the settings disk failing", true, test::FaultCall::fsync, EIO,
       "Quillora can't keep its notes in ~/.config/tuq: Input/output error."},
  };
  const std::string archive = folder_archive();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Protected file = c.folder ? protect("photos.zip", archive, std::string(core::folder_content_type))
                                    : protect("report.pdf", "the report");
    std::expected<OpenedFile, ClientError> opened;
    {
      std::optional<test::FaultShim> no_unnamed;
      if (!c.folder) no_unnamed.emplace(test::FaultCall::open_unnamed, output(), EOPNOTSUPP);
      const test::FaultShim notes_fail(c.call, settings, c.error);
      opened = open(file);
    }
    ASSERT_FALSE(opened);
    ASSERT_EQ(opened.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(opened.error().message(), c.text);
    EXPECT_EQ(opened.error().get_if<ClientError::Io>()->where, settings);
    EXPECT_TRUE(names_in(output()).empty());
  }
  keep_work_notes(nullptr);
  if (home_before) {
    ::setenv("HOME", kept_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A disk that keeps no permissions (exFAT, FAT, NTFS as a desktop mounts
// them) shows every folder with the mount's owner and mode: the open says
// what the disk is, unless the mount is the person's alone; a read-only
// mount is told as read-only, whatever it lets others do.
TEST_F(OpenToFolder, ADiskWithoutPermissionsIsToldAsWhatItIs) {
  struct Case {
    const char* label;
    testing::DiskWithoutPermissions disk;
    std::optional<std::string> refusal;  // nothing: the open goes through
    std::optional<std::string> io;       // the kind the system's error is
  };
  const uid_t self = ::geteuid();
  const Case cases[] = {
      {"an exFAT stick as a desktop mounts it",
       {.type = "exfat", .mode = 0777, .owner = self, .read_only = false},
       testing_disk_text("exFAT"),
       std::nullopt},
      {"a FAT stick readable by all",
       {.type = "vfat", .mode = 0755, .owner = self, .read_only = false},
       testing_disk_text("FAT"),
       std::nullopt},
      {"a FAT stick its group may read (umask=027)",
       {.type = "vfat", .mode = 0750, .owner = self, .read_only = false},
       testing_disk_text("FAT"),
       std::nullopt},
      {"an NTFS disk through ntfs-3g",
       {.type = "ntfs-3g", .mode = 0777, .owner = self, .read_only = false},
       testing_disk_text("NTFS"),
       std::nullopt},
      {"an exFAT stick mounted for this user alone",
       {.type = "exfat", .mode = 0700, .owner = self, .read_only = false},
       std::nullopt,
       std::nullopt},
      {"an exFAT stick mounted read-only",
       {.type = "exfat", .mode = 0777, .owner = self, .read_only = true},
       "saving in {}: Read-only file system",
       "read_only"},
  };
  int mounted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path place = scratch / ("disk-" + std::to_string(++mounted));
    std::filesystem::create_directories(place / "refusing-backing" / "out");
    auto mount = testing::RefusingMount::make(place, testing::LetterCase::kept_apart, testing::Modes::kept, c.disk);
    if (!mount) GTEST_SKIP() << "no FUSE mount for this case: " << mount.error();
    const std::filesystem::path folder = (*mount)->root() / "out";
    const Protected file = protect("report.pdf", "the report");
    auto opened = open_to_folder(*ReceivedFile::open(file.path), file.verified, file.service_share.view(),
                                 file.recipient_share.view(), OpenTarget{folder});
    if (!c.refusal) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(read_text(folder / "report.pdf"), "the report");
      continue;
    }
    ASSERT_FALSE(opened);
    std::string text = *c.refusal;
    if (const std::size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, folder.string());
    EXPECT_EQ(opened.error().message(), text);
    const auto* failed = opened.error().get_if<ClientError::Io>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->where, folder);
    if (c.io == "read_only") {
      EXPECT_EQ(failed->code, std::errc::read_only_file_system);
    } else {
      EXPECT_EQ(failed->code, disk_without_permissions_refusal());
    }
    EXPECT_TRUE(names_in(place / "refusing-backing" / "out").empty());
  }
}

TEST(JoinManifestName, OnePlainComponentOnly) {
  EXPECT_EQ(*join_manifest_name("/out", "report.pdf"), std::filesystem::path("/out/report.pdf"));
  EXPECT_EQ(*join_manifest_name("/out", "ab:c"), std::filesystem::path("/out/ab:c"));
  // Names an earlier version sent with characters that hide text are created mended.
  EXPECT_EQ(*join_manifest_name("/out", "invoice\u202efdp.exe"), std::filesystem::path("/out/invoice_fdp.exe"));
  EXPECT_EQ(*join_manifest_name("/out", "plan\u3000"), std::filesystem::path("/out/plan_"));
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/abs", "C:x", std::string("a\0b", 3)}) {
    auto joined = join_manifest_name("/out", name);
    ASSERT_FALSE(joined) << name;
    EXPECT_TRUE(joined.error().message().starts_with("artifact rejected: unsafe file name in manifest: \""));
  }
}

}  // namespace
}  // namespace tuq::client
