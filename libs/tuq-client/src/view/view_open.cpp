/*
 * Opens a view-only file for display or saves its content as a normal file, and formats the lines
 * of the watermark. Opening bounds the declared size, decrypts into a buffer made for that size,
 * checks that the manifest names view content, and only then parses the package.
 * save_view_original runs those steps itself, whereas assemble_opened_view takes a package that is
 * already open. Both wipe the original's bytes once done with them.
 */
#include "tuq/client/view/view_open.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "tuq/client/folders/entry_name.hpp"
#include "tuq/format/files.hpp"
#include "tuq/format/io.hpp"

#include <unistd.h>
#include "tuq/json/codec.hpp"
#include "files/file_io.hpp"

namespace tuq::client {
namespace {

constexpr std::int64_t seconds_per_day = 86'400;

// Floor division, so that times before 1970 fall on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  // C++ division rounds toward zero, so -1 / 86,400 gives 0; the remainder and the differing signs
  // lower it to -1, the day before the epoch.
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a civil date: 400-year eras of 146,097 days,
// counted from 0000-03-01, 719,468 days before the epoch.
CivilDate civil_from_days(std::int64_t days) noexcept {
  // Day 0 becomes 719,468, which is era 4 and day 135,080 of it. That gives year 369 of the era,
  // 1969 counted from March, day 306 and month index 10, hence January 1, and the year is raised
  // to 1970.
  days += 719'468;
  std::int64_t era = floor_div(days, 146'097);
  auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years. The last
  // term matters on day 146,096 only: 145,999 / 365 stays 399, where 146,000 would give 400.
  std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400;
  std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months counted from March follow a pattern of 153 days in five, and February comes last, so a
  // leap day needs no special case.
  std::uint64_t month_index = (5 * day_of_year + 2) / 153;
  auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  return {.year = month <= 2 ? year + 1 : year, .month = month, .day = day};
}

}  // namespace

std::expected<std::uint64_t, ClientError> declared_view_size(std::uint32_t chunk_size, std::uint64_t chunk_count) {
  const std::uint64_t size = chunk_size;
  // Dividing first shows whether the product below would overflow; a chunk size of 0 skips this
  // and yields 0.
  if (size != 0 && chunk_count > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::unexpected(ClientError::artifact("this view-only file is larger than the limit"));
  }
  // The last chunk may be partly filled, so the whole-chunk total may exceed the allowance by up
  // to one chunk.
  if (size * chunk_count > size + view_payload_allowance) {
    return std::unexpected(ClientError::artifact("this view-only file is larger than the limit"));
  }
  return size * chunk_count;
}

std::expected<ViewOnlyContents, ClientError> open_view_only_file(const ReceivedFile& file,
                                                                 const core::VerifiedArtifact& verified,
                                                                 crypto::ByteView service_share,
                                                                 crypto::ByteView recipient_share) {
  auto capacity = declared_view_size(verified.header.chunk_size, verified.chunk_count);
  if (!capacity) return std::unexpected(std::move(capacity.error()));
  DeclaredSizeBuffer buffer(*capacity);
  auto source = file.read_from_start(core::reader_buffer_size);
  if (!source) return std::unexpected(std::move(source.error()));
  auto manifest = core::decrypt_artifact(verified, std::move(*source), service_share, recipient_share, buffer);
  if (!manifest) return std::unexpected(detail::received_file_error(manifest.error(), file));
  if (manifest->files.empty() || manifest->files.front().content_type != core::view_content_type) {
    return std::unexpected(ClientError::artifact("this file is marked view-only but holds no view-only content"));
  }
  auto package = read_view_package(buffer.bytes());
  if (!package) return std::unexpected(std::move(package.error()));
  return ViewOnlyContents{.manifest = std::move(*manifest), .package = std::move(*package)};
}

std::expected<OpenedFile, ClientError> save_view_original(const PersonalRelease& release, const OpenTarget& target,
                                                          std::string sender, std::string artifact_id) {
  auto opened =
      open_view_only_file(release.file, release.artifact, release.service_share.view(), release.recipient_share.view());
  if (!opened) return std::unexpected(std::move(opened.error()));
  ViewPackage& package = opened->package;
  // Declared after opened, so it is destroyed first on every return below and wipes the plaintext
  // while the package still exists.
  struct WipeOnExit {
    ViewPackage& package;
    ~WipeOnExit() {
      crypto::wipe_and_release(package.display_bytes);
      if (package.original) crypto::wipe_and_release(package.original->bytes);
    }
  } wipe{package};
  if (opened->manifest.files.empty())
    return std::unexpected(ClientError::artifact("this file is marked view-only but holds no view-only content"));
  const std::string name = package.original ? package.original->name : opened->manifest.files.front().name;
  const crypto::WipingBytes& bytes = package.original ? package.original->bytes : package.display_bytes;

  core::Manifest manifest = opened->manifest;
  manifest.files = {core::FileEntry{.name = name, .size = bytes.size(), .content_type = std::nullopt}};
  // Settled before the partial file is made, so a name that can't be joined leaves nothing behind.
  auto final_path = join_manifest_name(target.path, name);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  // The sender allowed this person a copy, not everyone on the computer.
  auto partial = create_partial_file(target.path, FinishedMode::owner_only);
  if (!partial) return std::unexpected(std::move(partial.error()));
  // Written and synced before it takes its final name, so that a failed write never shows up under
  // that name.
  if (auto written = format::write_all_and_sync(partial->fd(), crypto::ByteView(bytes.data(), bytes.size())); !written)
    return std::unexpected(ClientError::io(written.error()));
  if (auto placed = persist_partial_file(std::move(*partial), *final_path); !placed)
    return std::unexpected(std::move(placed.error()));
  return OpenedFile{.manifest = std::move(manifest),
                    .sender = std::move(sender),
                    .artifact_id = std::move(artifact_id),
                    .path = std::move(*final_path)};
}

// files must hold at least one entry, since front() names the view. Only the display bytes are
// carried over; the original's are wiped at once.
OpenedView assemble_opened_view(const core::VerifiedArtifact& verified, std::string_view sender_label,
                                const std::vector<core::FileEntry>& files, ViewPackage package,
                                std::string viewer_email, std::int64_t opened_at) {
  OpenedView view;
  view.display_bytes = std::exchange(package.display_bytes, {});
  if (package.original) crypto::wipe_and_release(package.original->bytes);
  view.file_name = mend_received_name(files.front().name);
  view.artifact_id = crypto::to_hex(verified.header.artifact_id);
  view.sender = std::string(sender_label);
  view.viewer_email = std::move(viewer_email);
  view.display_entry = std::move(package.display_entry);
  view.opened_at = opened_at;
  return view;
}

std::string utc_minute_text(std::int64_t unix_seconds) {
  std::int64_t days = floor_div(unix_seconds, seconds_per_day);
  // Stays within 0 to 86,399 even before 1970: for -1 second, day -1 leaves 86,399, printed as
  // 1969-12-31 23:59 UTC.
  std::int64_t second_of_day = unix_seconds - days * seconds_per_day;
  CivilDate date = civil_from_days(days);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld UTC", static_cast<long long>(date.year), date.month,
                date.day, static_cast<long long>(second_of_day / 3600),
                static_cast<long long>(second_of_day % 3600 / 60));
  return text;
}

// Eight hex digits stand for the first four bytes of the artifact id.
std::vector<std::string> watermark_lines(const OpenedView& view) {
  return {view.viewer_email, utc_minute_text(view.opened_at), "file " + view.artifact_id.substr(0, 8)};
}

}  // namespace tuq::client
