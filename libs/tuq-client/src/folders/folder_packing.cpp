#include "folder_packing.hpp"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tuq/client/send/send_input.hpp"
#include "tuq/threads/pool.hpp"
#include "files/file_io.hpp"
#include "files/mapped_bytes.hpp"
#include "send/sent_file.hpp"

namespace tuq::client::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t dictionary_size = 32 * 1024;
constexpr std::size_t probe_size = 64 * 1024;
// Deflate's worst case is a few bytes per 16 KiB block; this leaves room to spare.
constexpr std::size_t output_capacity = packing_piece_size + packing_piece_size / 8 + 4096;
constexpr std::size_t input_capacity = dictionary_size + packing_piece_size;

using Buffer = std::unique_ptr<unsigned char[]>;

// A piece's buffers are mappings of their own: a seal's piece buffers,
// megabytes taken by several threads, stayed behind as free heap.
using PieceBuffer = MappedBytes;

// One file or folder of the archive.
struct Entry {
  std::string name;
  bool folder = false;
  FileHandle file;
  fs::path shown;
  OpenedState opened;
  std::uint64_t size = 0;
  std::uint64_t pieces = 1;
  // The piece whose turn it is to read (under the line's lock); the fields
  // below it belong to that piece until it passes the turn on.
  std::uint64_t next_read = 0;
  bool ended = false;  // the file was shorter than when it was opened
  std::uint64_t read_to = 0;
  ZipMethod method = ZipMethod::deflated;
  Buffer tail;
  std::size_t tail_length = 0;
};

// A piece of a file's data on its way into the archive; a folder is one empty piece.
struct Piece {
  std::shared_ptr<Entry> entry;
  std::uint64_t index = 0;
  bool done = false;
  PieceBuffer input;  // the dictionary, then the data
  std::size_t dictionary_length = 0;
  std::size_t length = 0;
  PieceBuffer output;
  std::size_t output_length = 0;
  bool compressed = false;  // output already holds the data, deflated
  std::uint32_t crc = 0;
  std::optional<ClientError> failure;

  [[nodiscard]] bool last() const noexcept { return index + 1 == entry->pieces; }
  [[nodiscard]] const unsigned char* data() const noexcept { return input.data() + dictionary_length; }
};

// A thread's deflater, set up once and reset for every piece.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // Raw deflate of `data` after the dictionary into `out`, ended as the last
  // piece of a stream or flushed to a byte boundary for the next one; the
  // length written, or nothing when zlib fails.
  std::optional<std::size_t> deflate(int level, const unsigned char* dictionary, std::size_t dictionary_length,
                                     const unsigned char* data, std::size_t length, bool last, unsigned char* out,
                                     std::size_t capacity) {
    if (!start(level)) return std::nullopt;
    if (dictionary_length > 0 &&
        deflateSetDictionary(&stream_, dictionary, static_cast<uInt>(dictionary_length)) != Z_OK)
      return std::nullopt;
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(length);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(capacity);
    const int status = ::deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool complete = last ? status == Z_STREAM_END : status == Z_OK && stream_.avail_out != 0;
    if (!complete || stream_.avail_in != 0) return std::nullopt;
    return capacity - stream_.avail_out;
  }

 private:
  bool start(int level) {
    if (ready_ && level == level_) return deflateReset(&stream_) == Z_OK;
    if (ready_) deflateEnd(&stream_);
    stream_ = z_stream{};
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    level_ = level;
    return ready_;
  }

  z_stream stream_{};
  bool ready_ = false;
  int level_ = 0;
};

// Reads exactly `length` bytes at `offset`, fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, unsigned char* into, std::size_t length,
                                                    std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

struct PackingLine::State {
  ZipWriter& writer;
  ZipEntryOptions directory_options;
  ZipEntryOptions file_options;
  std::size_t window;

  std::mutex lock;
  std::condition_variable work;               // a piece to take, or the end
  std::condition_variable space;              // a piece written or given up
  std::condition_variable turns;              // a piece read, so the next one may read
  std::deque<std::unique_ptr<Piece>> pieces;  // added and not yet written, in archive order
  std::uint64_t first = 0;                    // the number of pieces written
  std::uint64_t next_take = 0;                // the number of pieces taken
  std::size_t in_progress = 0;
  bool writing = false;
  bool stopping = false;
  std::optional<ClientError> failure;
  std::uint64_t bytes = 0;
  std::vector<PieceBuffer> free_inputs;
  std::vector<PieceBuffer> free_outputs;
  Deflater callers_deflater;
  threads::Helpers helpers;

  State(ZipWriter& archive, std::size_t threads, const ZipEntryOptions& folders, const ZipEntryOptions& files)
      : writer(archive), directory_options(folders), file_options(files), window(2 * threads + 2) {}

  // A buffer from the pool, under the lock: freed buffers are kept, since
  // fresh memory costs more to touch here than the work done in it.
  static PieceBuffer take_buffer(std::vector<PieceBuffer>& pool, std::size_t capacity) {
    if (pool.empty()) return PieceBuffer(capacity);
    PieceBuffer buffer = std::move(pool.back());
    pool.pop_back();
    return buffer;
  }

  // The next piece in archive order that nobody has taken and that has work
  // to do (a folder has none); under the lock.
  Piece* take() {
    while (!failure && next_take < first + pieces.size()) {
      Piece* piece = pieces[static_cast<std::size_t>(next_take - first)].get();
      ++next_take;
      if (piece->done) continue;
      ++in_progress;
      piece->input = take_buffer(free_inputs, input_capacity);
      piece->output = take_buffer(free_outputs, output_capacity);
      return piece;
    }
    return nullptr;
  }

  // Reads the piece in its turn and compresses it; `held` is the line's lock,
  // released meanwhile and held again on return.
  void run(Piece& piece, Deflater& deflater, std::unique_lock<std::mutex>& held) {
    Entry& entry = *piece.entry;
    held.unlock();
    if (piece.index > 0) {
      std::unique_lock turn(lock);
      turns.wait(turn, [&] { return entry.next_read == piece.index; });
    }
    read(piece, deflater);
    if (!piece.last()) {
      {
        std::lock_guard guard(lock);
        ++entry.next_read;
      }
      turns.notify_all();
    }
    if (!piece.failure) compress(piece, deflater);
    held.lock();
    piece.done = true;
    --in_progress;
    write_ready(held);
    space.notify_all();
  }

  // In the piece's turn: its data, with the dictionary before it, and for the
  // first piece the entry's method.
  void read(Piece& piece, Deflater& deflater) {
    Entry& entry = *piece.entry;
    if (piece.index > 0 && entry.tail) {
      std::memcpy(piece.input.data(), entry.tail.get(), entry.tail_length);
      piece.dictionary_length = entry.tail_length;
    }
    const std::uint64_t offset = piece.index * packing_piece_size;
    const auto planned = static_cast<std::size_t>(std::min<std::uint64_t>(packing_piece_size, entry.size - offset));
    if (!entry.ended) {
      auto got = read_at(entry.file.fd(), piece.input.data() + piece.dictionary_length, planned, offset);
      if (!got) {
        piece.failure = io_error("reading", entry.shown, got.error());
        entry.ended = true;
      } else {
        piece.length = *got;
        entry.read_to += *got;
        entry.ended = *got < planned;
      }
    }
    // Only as it was when it was opened: a file that shrank, grew or was
    // written meanwhile is refused, never sent cut with a checksum that matches.
    if (piece.last() && !piece.failure)
      piece.failure = changed_since_opened(entry.file.fd(), entry.opened, entry.read_to, entry.shown);
    if (piece.index == 0 && !piece.failure) choose_method(piece, deflater);
    if (!piece.last() && entry.tail) keep_tail(piece);
    if (piece.last()) entry.file.close();
  }

  // Deflated only when the first 64 KiB shrink by at least 1/32: data that
  // is compressed already (pictures, videos, archives) is stored as it is.
  void choose_method(Piece& piece, Deflater& deflater) {
    Entry& entry = *piece.entry;
    const std::size_t probed = std::min(piece.length, probe_size);
    entry.method = ZipMethod::stored;
    if (probed == 0) return;
    const bool whole = piece.last() && probed == piece.length;
    const auto size = deflater.deflate(file_options.deflate_level, nullptr, 0, piece.data(), probed, true,
                                       piece.output.data(), output_capacity);
    if (!size || *size + probed / 32 >= probed) return;
    entry.method = ZipMethod::deflated;
    if (!entry.tail && !piece.last()) entry.tail = std::make_unique_for_overwrite<unsigned char[]>(dictionary_size);
    // The probe of a small file's whole content is its compressed data.
    if (whole) {
      piece.output_length = *size;
      piece.compressed = true;
    }
  }

  void keep_tail(Piece& piece) {
    Entry& entry = *piece.entry;
    const std::size_t available = piece.dictionary_length + piece.length;
    entry.tail_length = std::min(available, dictionary_size);
    std::memcpy(entry.tail.get(), piece.input.data() + available - entry.tail_length, entry.tail_length);
  }

  void compress(Piece& piece, Deflater& deflater) {
    const Entry& entry = *piece.entry;
    piece.crc = static_cast<std::uint32_t>(crc32_z(0, piece.data(), piece.length));
    if (entry.method == ZipMethod::stored || piece.compressed) return;
    const auto size = deflater.deflate(file_options.deflate_level, piece.input.data(), piece.dictionary_length,
                                       piece.data(), piece.length, piece.last(), piece.output.data(), output_capacity);
    if (!size) {
      piece.failure = ClientError::other("zip: cannot compress " + display_path(entry.shown));
      return;
    }
    piece.output_length = *size;
    piece.compressed = true;
  }

  // Writes the finished pieces at the head of the line, one thread at a
  // time, outside the lock; `held` is the line's lock.
  void write_ready(std::unique_lock<std::mutex>& held) {
    while (!writing && !failure && !pieces.empty() && pieces.front()->done) {
      writing = true;
      std::size_t count = 0;
      while (count < pieces.size() && pieces[count]->done) ++count;
      std::vector<Piece*> ready;
      ready.reserve(count);
      for (std::size_t i = 0; i < count; ++i) ready.push_back(pieces[i].get());
      held.unlock();
      std::optional<ClientError> failed;
      std::uint64_t written_bytes = 0;
      for (Piece* piece : ready) {
        failed = write(*piece);
        if (failed) break;
        written_bytes += piece->length;
      }
      held.lock();
      bytes += written_bytes;
      for (std::size_t i = 0; i < count; ++i) {
        Piece& piece = *pieces.front();
        if (piece.input) free_inputs.push_back(std::move(piece.input));
        if (piece.output) free_outputs.push_back(std::move(piece.output));
        pieces.pop_front();
      }
      first += count;
      next_take = std::max(next_take, first);
      if (failed && !failure) failure = std::move(failed);
      writing = false;
    }
  }

  std::optional<ClientError> write(Piece& piece) {
    if (piece.failure) return std::move(piece.failure);
    const Entry& entry = *piece.entry;
    const auto zip_failure = [&](const ZipError& error) { return zip_error_text(error, writer.io_failure()); };
    if (piece.index == 0) {
      ZipEntryOptions options = entry.folder ? directory_options : file_options;
      if (!entry.folder) options.method = entry.method;
      if (auto started = writer.start_entry(entry.name, options); !started) return zip_failure(started.error());
    }
    if (entry.folder) return std::nullopt;
    const ZipPreparedData data{.bytes = piece.compressed ? crypto::ByteView(piece.output.data(), piece.output_length)
                                                         : crypto::ByteView(piece.data(), piece.length),
                               .crc = piece.crc,
                               .size = piece.length};
    if (auto written = writer.write_prepared(data); !written) return zip_failure(written.error());
    return std::nullopt;
  }

  void help() {
    Deflater deflater;
    std::unique_lock held(lock);
    while (true) {
      if (Piece* piece = take()) {
        run(*piece, deflater, held);
        continue;
      }
      if (stopping) return;
      work.wait(held);
    }
  }

  // Adds a piece once the line has room, working on the line meanwhile.
  std::expected<void, ClientError> add(std::unique_ptr<Piece> piece) {
    std::unique_lock held(lock);
    while (!failure && pieces.size() >= window) {
      if (Piece* taken = take()) {
        run(*taken, callers_deflater, held);
      } else {
        space.wait(held);
      }
    }
    if (failure) return std::unexpected(*failure);
    const bool done = piece->done;
    pieces.push_back(std::move(piece));
    if (done) {
      write_ready(held);
    } else {
      work.notify_one();
    }
    return {};
  }

  // Works until every piece is written, or the line failed and nobody works any more.
  void drain() {
    std::unique_lock held(lock);
    while (!(failure ? in_progress == 0 : pieces.empty())) {
      if (Piece* taken = take()) {
        run(*taken, callers_deflater, held);
      } else {
        space.wait(held);
      }
    }
  }

  void stop() {
    {
      std::lock_guard guard(lock);
      stopping = true;
      if (!failure) failure = ClientError::other("zip: packing stopped");
    }
    work.notify_all();
    drain();
    helpers.wait();
  }
};

PackingLine::PackingLine(ZipWriter& writer, std::size_t threads, const ZipEntryOptions& directory_options,
                         const ZipEntryOptions& file_options)
    : state_(std::make_unique<State>(writer, threads, directory_options, file_options)) {
  try {
    state_->helpers = threads::Helpers::start(threads, [state = state_.get()](std::size_t) { state->help(); });
  } catch (const std::exception&) {
    // Fewer threads only make it slower: the caller's thread works too.
  }
}

PackingLine::~PackingLine() {
  if (!state_->stopping || !state_->pieces.empty()) state_->stop();
}

std::expected<void, ClientError> PackingLine::add_folder(std::string entry_name) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(entry_name);
  entry->folder = true;
  auto piece = std::make_unique<Piece>();
  piece->entry = std::move(entry);
  piece->done = true;
  return state_->add(std::move(piece));
}

std::expected<void, ClientError> PackingLine::add_file(std::string entry_name, FileHandle file,
                                                       const OpenedState& opened, fs::path shown) {
  const std::uint64_t size = opened.size;
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(entry_name);
  entry->file = std::move(file);
  entry->shown = std::move(shown);
  entry->opened = opened;
  entry->size = size;
  entry->pieces = std::max<std::uint64_t>(1, (size + packing_piece_size - 1) / packing_piece_size);
  for (std::uint64_t index = 0; index < entry->pieces; ++index) {
    auto piece = std::make_unique<Piece>();
    piece->entry = entry;
    piece->index = index;
    if (auto added = state_->add(std::move(piece)); !added) return added;
  }
  return {};
}

std::expected<std::uint64_t, ClientError> PackingLine::finish() {
  state_->drain();
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->work.notify_all();
  state_->helpers.wait();
  if (state_->failure) return std::unexpected(std::move(*state_->failure));
  return state_->bytes;
}

ClientError PackingLine::fail(ClientError failure) {
  auto finished = finish();
  if (!finished) return std::move(finished.error());
  return failure;
}

}  // namespace tuq::client::detail
