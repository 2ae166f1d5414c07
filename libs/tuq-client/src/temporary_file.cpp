#include "tuq/client/temporary_file.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

constexpr std::string_view name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t random_characters = 6;

}  // namespace

std::string random_name(std::string_view prefix, crypto::RandomSource& random) {
  std::string name(prefix);
  const std::size_t length = prefix.size() + random_characters;
  while (name.size() < length) {
    std::array<std::uint8_t, 8> bytes{};
    random.fill(bytes);
    // 248 = 4 x 62: bytes above it are drawn again so that no character is likelier.
    for (const std::uint8_t byte : bytes) {
      if (byte >= 248 || name.size() == length) continue;
      name += name_alphabet[byte % name_alphabet.size()];
    }
  }
  return name;
}

std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::filesystem::path& from,
                                                          int to_folder, const std::filesystem::path& to) noexcept {
  if (::syscall(SYS_renameat2, from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const std::error_code refused(errno, std::system_category());
  if (refused != std::errc::invalid_argument && refused != std::errc::function_not_supported)
    return std::unexpected(refused);
  // A hard link is just as exclusive (folders cannot take one).
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) == 0) {
    ::unlinkat(from_folder, from.c_str(), 0);
    return {};
  }
  if (errno == EEXIST) return std::unexpected(std::make_error_code(std::errc::file_exists));
  return std::unexpected(refused);
}

std::string display_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t c = 0;
    const std::size_t length = json::next_utf8_character(std::string_view(bytes).substr(at), c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(bytes, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace tuq::client
