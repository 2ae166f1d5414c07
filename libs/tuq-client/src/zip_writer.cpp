/*
 * Writes a ZIP archive to an open file descriptor as the data arrives, with minizip working
 * through callbacks that share one heap-allocated state. A directory is added in a single call,
 * while a file is started, given its data in any number of writes and then closed. Minizip goes
 * back to complete each entry's header, so the descriptor must be seekable. A failed system call
 * is remembered in the state and reported in place of minizip's vaguer code. The archive is
 * complete only once finishing has succeeded, and the descriptor is left open.
 */
#include "zip_writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>
#include <zip.h>

namespace tuq::client::zip {

// minizip sees the file through these callbacks only: its own buffers go into
// an 8 KiB buffer that reaches the descriptor when full and before any seek.
struct ArchiveWriter::State {
  int fd = -1;
  std::array<unsigned char, 8192> buffer{};
  // Bytes at the front of buffer that the descriptor has not received. The archive's real position
  // is the descriptor's offset plus this count.
  std::size_t buffered = 0;
  // Set by the callbacks, which can hand minizip only a bare failure, and never cleared: once set,
  // it is the error that every later failure reports.
  std::error_code io_failure;
  zipFile archive = nullptr;
  bool entry_open = false;

  // Loops because write may take only part: if 5000 of 8192 bytes go out, the next call sends the
  // other 3192. An interrupted call is tried again.
  bool drain() noexcept {
    std::size_t done = 0;
    while (done < buffered) {
      const ssize_t written = ::write(fd, buffer.data() + done, buffered - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        io_failure = std::error_code(errno, std::system_category());
        return false;
      }
      done += static_cast<std::size_t>(written);
    }
    buffered = 0;
    return true;
  }
};

namespace {

using State = ArchiveWriter::State;

State& state_of(voidpf opaque) { return *static_cast<State*>(opaque); }

voidpf ZCALLBACK open_stream(voidpf opaque, const void* /*name*/, int /*mode*/) { return opaque; }

// The archive is always created new, so minizip has nothing to read back.
uLong ZCALLBACK read_stream(voidpf /*opaque*/, voidpf /*stream*/, void* /*buffer*/, uLong /*size*/) { return 0; }

// Drains only when more bytes arrive at a full buffer. With 8000 bytes held and 500 coming, 192
// are copied, the buffer is drained and the other 308 follow. A count below size tells minizip
// that the write failed.
uLong ZCALLBACK write_stream(voidpf opaque, voidpf /*stream*/, const void* data, uLong size) {
  State& state = state_of(opaque);
  const auto* bytes = static_cast<const unsigned char*>(data);
  uLong done = 0;
  while (done < size) {
    if (state.buffered == state.buffer.size() && !state.drain()) return done;
    const std::size_t room = state.buffer.size() - state.buffered;
    const std::size_t take = std::min<std::size_t>(room, size - done);
    std::memcpy(state.buffer.data() + state.buffered, bytes + done, take);
    state.buffered += take;
    done += take;
  }
  return done;
}

ZPOS64_T ZCALLBACK tell_stream(voidpf opaque, voidpf /*stream*/) {
  State& state = state_of(opaque);
  const off_t at = ::lseek(state.fd, 0, SEEK_CUR);
  if (at < 0) {
    state.io_failure = std::error_code(errno, std::system_category());
    return static_cast<ZPOS64_T>(-1);
  }
  // Minizip records header offsets from this value, so the waiting bytes must count: offset 16384
  // with 100 buffered is 16484.
  return static_cast<ZPOS64_T>(at) + state.buffered;
}

long ZCALLBACK seek_stream(voidpf opaque, voidpf /*stream*/, ZPOS64_T offset, int origin) {
  State& state = state_of(opaque);
  // The buffered bytes belong at the old position, so they must go out before the move. A seek
  // relative to the current position or the end would also start from the wrong place without
  // this.
  if (!state.drain()) return -1;
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  if (::lseek(state.fd, static_cast<off_t>(offset), whence) < 0) {
    state.io_failure = std::error_code(errno, std::system_category());
    return -1;
  }
  return 0;
}

// zipClose calls this last, so the end of the central directory reaches the descriptor here.
int ZCALLBACK close_stream(voidpf opaque, voidpf /*stream*/) { return state_of(opaque).drain() ? 0 : -1; }

int ZCALLBACK error_of_stream(voidpf opaque, voidpf /*stream*/) { return state_of(opaque).io_failure ? 1 : 0; }

std::string_view describe(int code) noexcept {
  switch (code) {
    case ZIP_PARAMERROR: return "invalid parameter";
    case ZIP_BADZIPFILE: return "invalid Zip archive";
    case ZIP_INTERNALERROR: return "internal error";
    case ZIP_ERRNO: return "I/O error";
    default: return "unknown error";
  }
}

zip_fileinfo entry_info(std::uint32_t mode) {
  zip_fileinfo info{};
  // The time is a constant, so the archive's bytes do not depend on the clock.
  info.dosDate = fixed_dos_time;
  info.external_fa = static_cast<uLong>(mode) << 16;
  return info;
}

// Made by Unix (3), so that readers take the upper 16 bits of the external
// attributes as the mode; specification version 4.5 (Zip64).
constexpr uLong version_made_by = (3u << 8) | 45u;
constexpr uLong utf8_name_flag = 0x0800;

// Sets the flag only when a name goes beyond ASCII. The cast is needed where char is signed: there
// the byte 0xC3 is -61 and would never compare as 0x80 or more.
uLong name_flags(std::string_view name) noexcept {
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return utf8_name_flag;
  return 0;
}

}  // namespace

ClientError zip_error_text(int code, std::error_code io_failure) {
  if (io_failure) return ClientError::io(io_failure);
  return ClientError::other("zip: " + std::string(describe(code)));
}

ArchiveWriter::ArchiveWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The State keeps its heap address through a move, which matters because minizip holds that
// address as its opaque pointer.
ArchiveWriter::ArchiveWriter(ArchiveWriter&&) noexcept = default;
ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&&) noexcept = default;

// Both checks are needed: state_ is null after a move, and archive is null after finish.
ArchiveWriter::~ArchiveWriter() {
  // An unfinished archive is being thrown away with its file; only memory is freed here.
  if (state_ && state_->archive) zipClose(state_->archive, nullptr);
}

ClientError ArchiveWriter::error_of(int code) const { return zip_error_text(code, state_->io_failure); }

std::expected<ArchiveWriter, ClientError> ArchiveWriter::open(int fd) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = open_stream;
  functions.zread_file = read_stream;
  functions.zwrite_file = write_stream;
  functions.ztell64_file = tell_stream;
  functions.zseek64_file = seek_stream;
  functions.zclose_file = close_stream;
  functions.zerror_file = error_of_stream;
  functions.opaque = state.get();
  state->archive = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &functions);
  if (!state->archive) return std::unexpected(zip_error_text(ZIP_INTERNALERROR, state->io_failure));
  return ArchiveWriter(std::move(state));
}

// The entry is stored, without data or a ZIP64 field, and closed at once. The name goes in as
// given: the trailing slash that marks a directory in ZIP must already be there.
std::expected<void, ClientError> ArchiveWriter::add_directory(const std::string& name) {
  const zip_fileinfo info = entry_info(directory_mode);
  int result = zipOpenNewFileInZip4_64(state_->archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                                       0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, version_made_by,
                                       name_flags(name), 0);
  // Skipped when the open failed, so that the first error is the one reported.
  if (result == ZIP_OK) result = zipCloseFileInZip(state_->archive);
  if (result != ZIP_OK) return std::unexpected(error_of(result));
  return {};
}

std::expected<void, ClientError> ArchiveWriter::start_file(const std::string& name) {
  const zip_fileinfo info = entry_info(file_mode);
  // The final 1 reserves room for ZIP64 sizes. The file's length is unknown at this point, and the
  // header could not grow once data follows it.
  const int result = zipOpenNewFileInZip4_64(state_->archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                             Z_DEFLATED, file_level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                             Z_DEFAULT_STRATEGY, nullptr, 0, version_made_by, name_flags(name), 1);
  if (result != ZIP_OK) return std::unexpected(error_of(result));
  state_->entry_open = true;
  return {};
}

std::expected<void, ClientError> ArchiveWriter::write_data(crypto::ByteView bytes) {
  while (!bytes.empty()) {
    // Minizip takes an unsigned length, so a view of 5 GiB goes in as five pieces of 1 GiB.
    const std::size_t take = std::min<std::size_t>(bytes.size(), 1u << 30);
    const int result = zipWriteInFileInZip(state_->archive, bytes.data(), static_cast<unsigned>(take));
    if (result != ZIP_OK) return std::unexpected(error_of(result));
    bytes = bytes.subspan(take);
  }
  return {};
}

std::expected<void, ClientError> ArchiveWriter::close_entry() {
  state_->entry_open = false;
  // Writes out the rest of the deflate data, then seeks back to put the CRC and sizes into the
  // local header.
  const int result = zipCloseFileInZip(state_->archive);
  if (result != ZIP_OK) return std::unexpected(error_of(result));
  return {};
}

std::expected<void, ClientError> ArchiveWriter::finish() {
  // Taken out of the state first because zipClose frees the handle whatever its result; the
  // destructor must not close it again.
  zipFile archive = std::exchange(state_->archive, nullptr);
  const int result = zipClose(archive, nullptr);
  if (result != ZIP_OK) return std::unexpected(error_of(result));
  // The close callback has normally emptied the buffer already, and then this returns true without
  // writing.
  if (!state_->drain()) return std::unexpected(ClientError::io(state_->io_failure));
  return {};
}

}  // namespace tuq::client::zip
