#pragma once

// Unpacking a folder archive that came from another party. The archive is
// treated as hostile: the number of entries and the bytes written are
// bounded, encrypted, linked and special entries are refused, so are unsafe
// and duplicate names, and everything is written into a temporary folder that
// reaches the destination's name only when it is complete (unfinished work,
// unfinished_work.hpp: the way out of the process removes it, and so does a
// later start once its process is gone). Every file and folder is created
// relative to an open folder descriptor, exclusively and never through a
// link, so that nothing planted in the output folder, before or during the
// extraction, can redirect a write outside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/held_folder.hpp"

namespace tuq::client {

struct ExtractLimits {
  std::uint64_t max_entries = 100000;
  std::uint64_t max_total = 68719476736;  // 64 GiB
  std::uint64_t ratio = 200;
  std::uint64_t slack = 16777216;  // 16 MiB
};

// The limits every open unpacks a folder archive under, and so the limits a
// folder must keep to be sent.
inline constexpr ExtractLimits open_extract_limits{};

// The smaller of max_total and archive size x ratio + slack, saturating.
std::uint64_t expansion_budget(std::uint64_t archive_size, const ExtractLimits& limits) noexcept;

// What a folder archive holds: its entries (files and folders) and the bytes of its files.
struct FolderTally {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// The one size rule of folder archives, which the packer applies before
// anything is sealed and the extraction while it unpacks, so that a folder
// that can be sent can be opened: the text "folder has {} entries (limit {})"
// or "folder expands beyond the size limit ({} bytes)", or nothing.
std::optional<std::string> folder_tally_refusal(const FolderTally& tally, std::uint64_t archive_size,
                                                const ExtractLimits& limits);

// What becomes of the archive's bytes once unpacked. An archive that is
// thrown away afterwards (an open's unnamed one) gives its large entries'
// space back as they are unpacked: their pages then never have to be written
// to the disk, and never hold up the unpacked files' own writes.
enum class ArchiveAfter : std::uint8_t { kept, thrown_away };

// A file or folder of the sender's folder that was placed under another
// name: its name hid text (mended with "_"), or the mended name was already
// placed or is one the sender used ("a_b (2).txt"). Paths inside the folder,
// "/" between names; `sent` as the sender's bytes had it.
struct RenamedEntry {
  std::string sent;
  std::string placed;
  bool operator==(const RenamedEntry&) const = default;
};

// What an unpacked folder holds that the recipient must be told: where it
// lies (the destination, or where it went with an output folder renamed or
// moved meanwhile) and the entries that did not keep the sender's names, in
// the archive's order.
struct ExtractedFolder {
  std::filesystem::path path;
  std::vector<RenamedEntry> renamed;
};

// Unpacks the archive (read by offset, whatever the descriptor's position)
// into the new folder `destination`, which must not exist, in the folder held
// as `output_folder`, the one `destination` names the folder in: whatever
// that folder is called meanwhile, the folder is unpacked and named there. On
// failure neither the destination nor any temporary folder is left. Consumes
// the descriptor.
std::expected<ExtractedFolder, ClientError> extract_folder_zip(FileHandle archive, std::uint64_t archive_size,
                                                               const HeldFolder& output_folder,
                                                               const std::filesystem::path& destination,
                                                               const ExtractLimits& limits, ArchiveAfter after);

// Artifact "folder cannot be extracted safely: {text}".
ClientError size_limit_error(std::string_view text);

}  // namespace tuq::client
