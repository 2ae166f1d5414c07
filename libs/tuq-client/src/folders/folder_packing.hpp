#pragma once

// The entries of a folder's archive, compressed on several threads while the
// walk of the folder goes on, and written in the order they were added. A
// file's data goes in pieces of `packing_piece_size` bytes, read in order and
// compressed apart, each with the last 32 KiB of the data before it as its
// dictionary, so that the pieces of one large file compress at once as well
// as many small files; a file whose first 64 KiB do not shrink is stored.
// The archive's bytes depend on the files alone: neither on the number of
// threads nor on which finished first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/folders/zip_archive.hpp"
#include "send/sent_file.hpp"

namespace tuq::client::detail {

inline constexpr std::size_t packing_piece_size = std::size_t{1} << 20;

class PackingLine {
 public:
  // Compresses on `threads` threads besides the caller's, which joins in
  // whenever it would otherwise wait. Entries take the given options; a file
  // entry's method is chosen by its content.
  PackingLine(ZipWriter& writer, std::size_t threads, const ZipEntryOptions& directory_options,
              const ZipEntryOptions& file_options);
  PackingLine(const PackingLine&) = delete;
  PackingLine& operator=(const PackingLine&) = delete;
  ~PackingLine();

  // Each gives the first failure in entry order so far (a file that could
  // not be read, the archive that could not be written); after one, nothing
  // more is taken. `opened` is what the file's descriptor said when it was
  // opened: a file that is not the same after its read fails the packing.
  std::expected<void, ClientError> add_folder(std::string entry_name);
  std::expected<void, ClientError> add_file(std::string entry_name, FileHandle file, const OpenedState& opened,
                                            std::filesystem::path shown);

  // Waits until every entry is in the archive and gives the bytes of all
  // files, or the first failure.
  std::expected<std::uint64_t, ClientError> finish();
  // The walk ended with `failure` after the entries added so far: an earlier
  // entry's failure comes first, as it would have in one pass.
  ClientError fail(ClientError failure);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tuq::client::detail
