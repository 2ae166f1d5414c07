#pragma once

// Injected failures of read (readv, pread and preadv too), write (writev and
// pwrite too), fsync, fdatasync, syncfs and close, and of the creation of
// unnamed files (open with O_TMPFILE), for the code under test in this process: the test program itself defines these calls, so that
// the libraries linked into it reach them before the C library's. An armed
// fault fails the calls on descriptors of files below a given folder, or the
// creations in it (other descriptors, such as the test's own output, are never
// touched), from the given call on, with the given errno; everything else
// passes through.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace tuq::test {

// make_folder: mkdir and mkdirat, by the folder the new one goes in.
enum class FaultCall { write, fsync, syncfs, close, read, fdatasync, make_folder, open_unnamed };

// One fault per call at a time; faults of different calls combine.
class FaultShim {
 public:
  // Fails the `skip` + 1-th and every later call of `call` on a descriptor
  // below `folder`, until the shim is dropped.
  FaultShim(FaultCall call, const std::filesystem::path& folder, int error, unsigned skip = 0);
  ~FaultShim();
  FaultShim(const FaultShim&) = delete;
  FaultShim& operator=(const FaultShim&) = delete;

  // How many calls were failed.
  [[nodiscard]] unsigned failed() const noexcept;

 private:
  FaultCall call_;
};

// Holds up the writer in the middle of its output: the write or writev that
// would take the bytes written to files below `folder` past `bytes` first writes one byte
// to the descriptor `reached`, then waits until `resume` can be read (for
// ever when it is -1), and then goes on; later writes pass, and are counted.
// For tests that stop or kill a process while it writes.
class WriteStall {
 public:
  WriteStall(const std::filesystem::path& folder, std::uint64_t bytes, int reached, int resume = -1);
  ~WriteStall();
  WriteStall(const WriteStall&) = delete;
  WriteStall& operator=(const WriteStall&) = delete;

  // What the writes to files below the folder asked to write after the one
  // held up, in bytes: whether the writer went on once it was let go.
  [[nodiscard]] std::uint64_t written_after_hold() const noexcept;
};

// Holds up for good the first plain rename (renameat) into a folder below
// `folder`, once it has written one byte to the descriptor `reached`: for
// tests that kill a process between a move's claim and its rename.
class RenameStall {
 public:
  RenameStall(const std::filesystem::path& folder, int reached);
  ~RenameStall();
  RenameStall(const RenameStall&) = delete;
  RenameStall& operator=(const RenameStall&) = delete;
};

// Holds up once the first call of a kind into a folder below `folder`: the
// creation of an unnamed file there (open or openat with O_TMPFILE), the link
// that names a file there (linkat), or the making of a folder there (mkdir,
// mkdirat). The call first writes one byte to the descriptor `reached`, then
// waits until `resume` can be read, and then goes on. For tests that change
// the folders around the work at a known step.
enum class StalledCall { open_unnamed, link, make_folder };
class CallStall {
 public:
  CallStall(StalledCall call, const std::filesystem::path& folder, int reached, int resume);
  ~CallStall();
  CallStall(const CallStall&) = delete;
  CallStall& operator=(const CallStall&) = delete;

  // Whether the call was held up.
  [[nodiscard]] bool held() const noexcept;
};

// Runs `before` once, just before the first read (read, readv, pread or
// preadv) of the file `file` by the code under test: for tests that change
// a file after it was opened and looked at, and before it is read.
class FirstRead {
 public:
  FirstRead(const std::filesystem::path& file, std::function<void()> before);
  ~FirstRead();
  FirstRead(const FirstRead&) = delete;
  FirstRead& operator=(const FirstRead&) = delete;

  // Whether `before` ran.
  [[nodiscard]] bool ran() const noexcept;
};

}  // namespace tuq::test
