/*
 * Writes and reads the Zip package inside a view-only file: one display entry under a fixed set of
 * names, and at most one original behind a prefix. Writing checks the names before it builds the
 * archive in memory. Reading accepts the entries in either order and refuses whatever doesn't fit,
 * including duplicates, links and oversized data. Entry data is read through read_limited_entry,
 * so its size is bounded before memory is set aside for it.
 */
#include "tuq/client/view/view_package.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "tuq/client/folders/entry_name.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

constexpr std::uint32_t symbolic_link_bits = 0120000;

ClientError malformed(std::string_view detail) {
  return ClientError::artifact("the view-only file is malformed: " + std::string(detail));
}

ClientError client_error_from_zip(ZipError error) {
  // Keeps an input or output failure distinguishable from a fault in the archive itself.
  if (error.io) return ClientError::io(std::make_error_code(std::errc::io_error), std::move(error.text));
  return ClientError::other("zip: " + error.text);
}

// Used for writing, where a bad name is refused. Reading uses received_original_name instead,
// which takes the name that received_entry_name returns.
bool is_usable_original_name(std::string_view name) noexcept {
  return name.find('/') == std::string_view::npos && !check_entry_name(name).has_value();
}

// The original's name as the recipient saves it, read as a folder's entries are.
std::optional<std::string> received_original_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  auto received = received_entry_name(name);
  if (!received) return std::nullopt;
  return std::move(*received);
}

bool is_regular_file_entry(const ZipEntryInfo& entry) noexcept {
  std::string_view name = entry.raw_name;
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return false;
  // The upper 16 bits hold the Unix mode, and 0 means none was recorded. 0100644 keeps only
  // 0100000 under the mask and passes, while 0120777 keeps all of 0120000 and is refused as a
  // link.
  std::uint32_t mode = entry.external_attributes >> 16;
  return mode == 0 || (mode & symbolic_link_bits) != symbolic_link_bits;
}

std::expected<void, ClientError> add_entry(ZipWriter& writer, std::string_view name, crypto::ByteView bytes) {
  if (auto started = writer.start_entry(name, ZipEntryOptions{}); !started) {
    return std::unexpected(client_error_from_zip(std::move(started.error())));
  }
  if (auto written = writer.write(bytes); !written) {
    return std::unexpected(ClientError::io(std::make_error_code(std::errc::io_error), written.error().text));
  }
  return {};
}

}  // namespace

bool is_display_entry_name(std::string_view name) noexcept {
  return std::ranges::find(display_entry_names, name) != display_entry_names.end();
}

std::expected<crypto::WipingBytes, ClientError> write_view_package(const ViewPackage& package) {
  if (!is_display_entry_name(package.display_entry)) {
    return std::unexpected(ClientError::service_message("unsupported display file"));
  }
  if (package.original && !is_usable_original_name(package.original->name)) {
    return std::unexpected(ClientError::service_message("this file name can't be used"));
  }
  ZipWriter writer = ZipWriter::in_memory();
  if (auto added = add_entry(writer, package.display_entry, package.display_bytes); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (package.original) {
    std::string name = std::string(original_entry_prefix) + package.original->name;
    if (auto added = add_entry(writer, name, package.original->bytes); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // The archive is complete only once finish has succeeded, because a Zip ends with its central
  // directory.
  if (auto finished = writer.finish(); !finished)
    return std::unexpected(client_error_from_zip(std::move(finished.error())));
  return writer.take_archive();
}

std::expected<crypto::WipingBytes, ClientError> read_limited_entry(ZipReader& reader, std::uint64_t limit) {
  const auto data_error = [](ZipError error) {
    if (error.over_limit) return malformed("an entry is larger than its limit");
    return ClientError::io(std::make_error_code(std::errc::io_error), std::move(error.text));
  };
  auto entry = reader.entry_info();
  if (!entry) return std::unexpected(data_error(std::move(entry.error())));
  // The declared size is never trusted beyond the limit: the reader refuses
  // data larger than the limit, declared or not, and stops at the declared size.
  if (entry->declared_size > limit) return std::unexpected(malformed("an entry is larger than its limit"));
  crypto::WipingBytes out(static_cast<std::size_t>(entry->declared_size));
  std::size_t filled = 0;
  while (true) {
    // At the declared size, an empty read still asks whether the data ends there.
    auto got = reader.read(crypto::MutableByteView(out.data() + filled, out.size() - filled));
    if (!got) return std::unexpected(data_error(std::move(got.error())));
    if (*got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  // Declaring 10 bytes but holding 6 leaves filled at 6, an error rather than a short result.
  if (filled != entry->declared_size)
    return std::unexpected(ClientError::io(std::make_error_code(std::errc::io_error),
                                           "invalid Zip archive: data ends before its recorded size"));
  // A failure on closing rejects the data too, even though every declared byte has arrived.
  if (auto closed = reader.close_entry(); !closed) return std::unexpected(data_error(std::move(closed.error())));
  return out;
}

std::expected<ViewPackage, ClientError> read_view_package(crypto::ByteView bytes) {
  auto reader = ZipReader::open(bytes);
  if (!reader) return std::unexpected(malformed(reader.error().text));
  const std::uint64_t count = reader->entry_count();
  // Two entries are the most that can be valid, one display file and one original, so other counts
  // stop here.
  if (count < 1 || count > 2) return std::unexpected(malformed("unexpected contents"));

  ViewPackage package;
  bool have_display = false;
  auto step = reader->first_entry();
  // step is an error, true for an entry or false at the end. The loop stops on an error as well as
  // at the end, and the two are told apart after it.
  for (; step && *step; step = reader->next_entry()) {
    auto entry = reader->entry_info();
    if (!entry) return std::unexpected(malformed(entry.error().text));
    const std::string& name = entry->raw_name;
    // A name that is neither kind gets the original's limit here, but is refused below before its
    // data is read.
    const std::uint64_t limit = is_display_entry_name(name) ? display_entry_limit : original_entry_limit;
    if (auto opened = reader->open_entry(limit); !opened) return std::unexpected(malformed(opened.error().text));
    if (!json::is_valid_utf8(name)) return std::unexpected(malformed("entry name is not UTF-8"));
    if (!is_regular_file_entry(*entry)) return std::unexpected(malformed("only regular files are allowed"));

    if (is_display_entry_name(name)) {
      // Without this a second display file would replace the first.
      if (have_display) return std::unexpected(malformed("more than one display file"));
      auto data = read_limited_entry(*reader, display_entry_limit);
      if (!data) return std::unexpected(std::move(data.error()));
      package.display_entry = name;
      package.display_bytes = std::move(*data);
      have_display = true;
      continue;
    }
    std::string_view rest = std::string_view(name);
    if (rest.starts_with(original_entry_prefix)) {
      rest.remove_prefix(original_entry_prefix.size());
      // A prefixed name that can't be used on this side falls through to the unexpected entry
      // error.
      if (auto original_name = received_original_name(rest)) {
        if (package.original) return std::unexpected(malformed("more than one original"));
        auto data = read_limited_entry(*reader, original_entry_limit);
        if (!data) return std::unexpected(std::move(data.error()));
        package.original = ViewOriginal{.name = std::move(*original_name), .bytes = std::move(*data)};
        continue;
      }
    }
    return std::unexpected(malformed("unexpected entry"));
  }
  // Checked before have_display, so that a broken archive is reported as such and not as one
  // without a display file.
  if (!step) return std::unexpected(malformed(step.error().text));
  if (!have_display) return std::unexpected(malformed("no display file"));
  return package;
}

}  // namespace tuq::client
