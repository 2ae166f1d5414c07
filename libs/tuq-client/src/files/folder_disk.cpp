#include "folder_disk.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tuq::client::detail {
namespace {

struct DiskKind {
  std::uint32_t magic;
  std::string_view type;  // as the mount table or udev writes it
  std::string_view name;  // as the person knows it
};

// The file systems a USB stick or a Windows disk brings, kernel drivers and
// FUSE ones alike; ntfs-3g is among them, as desktops mount it.
constexpr std::array<DiskKind, 8> disks_without_permissions{{
    {.magic = 0x4d44, .type = "vfat", .name = "FAT"},
    {.magic = 0, .type = "msdos", .name = "FAT"},
    {.magic = 0, .type = "fat", .name = "FAT"},
    {.magic = 0x2011bab0, .type = "exfat", .name = "exFAT"},
    {.magic = 0, .type = "exfat-fuse", .name = "exFAT"},
    {.magic = 0x7366746e, .type = "ntfs3", .name = "NTFS"},
    {.magic = 0x5346544e, .type = "ntfs", .name = "NTFS"},
    {.magic = 0, .type = "ntfs-3g", .name = "NTFS"},
}};
constexpr std::uint32_t fuse_magic = 0x65735546;

std::optional<std::string> named_by_type(std::string_view type) {
  for (const DiskKind& disk : disks_without_permissions)
    if (disk.type == type) return std::string(disk.name);
  return std::nullopt;
}

// The file system type udev found on the block device, by its number.
std::optional<std::string> udev_type(dev_t device) {
  std::ifstream data("/run/udev/data/b" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  constexpr std::string_view label = "E:ID_FS_TYPE=";
  for (std::string line; std::getline(data, line);)
    if (line.starts_with(label)) return line.substr(label.size());
  return std::nullopt;
}

// A FUSE disk by its mount: the driver's subtype ("fuse.exfat",
// "fuseblk.ntfs-3g"), or, for a block device mounted without one
// ("fuseblk"), what udev found on that device.
std::optional<std::string> fuse_disk(dev_t device) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string numbers = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, at;
    if (!(fields >> id >> parent >> at) || at != numbers) continue;
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) return std::nullopt;
    std::istringstream tail(line.substr(separator + 3));
    std::string type, source;
    tail >> type >> source;
    if (const std::size_t dot = type.find('.'); dot != std::string::npos) return named_by_type(type.substr(dot + 1));
    if (type != "fuseblk") return std::nullopt;
    struct stat block{};
    if (::stat(source.c_str(), &block) != 0 || !S_ISBLK(block.st_mode)) return std::nullopt;
    const std::optional<std::string> found = udev_type(block.st_rdev);
    return found ? named_by_type(*found) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> disk_without_permissions(int folder) noexcept {
  try {
    struct statfs disk{};
    if (::fstatfs(folder, &disk) != 0) return std::nullopt;
    const auto magic = static_cast<std::uint32_t>(disk.f_type);
    if (magic == fuse_magic) {
      struct stat info{};
      if (::fstat(folder, &info) != 0) return std::nullopt;
      return fuse_disk(info.st_dev);
    }
    for (const DiskKind& kind : disks_without_permissions)
      if (kind.magic != 0 && kind.magic == magic) return std::string(kind.name);
  } catch (const std::exception&) {
    // Not told: the folder's modes are taken as they are.
  }
  return std::nullopt;
}

bool group_of_this_user_alone(gid_t group) noexcept {
  try {
    const uid_t self = ::geteuid();
    std::vector<char> buffer(16384);
    passwd account{};
    passwd* found_account = nullptr;
    if (::getpwuid_r(self, &account, buffer.data(), buffer.size(), &found_account) != 0 || found_account == nullptr)
      return false;
    const std::string own_name = account.pw_name;
    ::group entry{};
    ::group* found_group = nullptr;
    std::vector<char> group_buffer(65536);
    if (::getgrgid_r(group, &entry, group_buffer.data(), group_buffer.size(), &found_group) != 0) return false;
    if (found_group != nullptr)
      for (char** member = entry.gr_mem; *member != nullptr; ++member)
        if (own_name != *member) return false;
    // The account list is walked one entry at a time through state the C
    // library keeps for the whole process.
    static std::mutex walking;
    const std::lock_guard lock(walking);
    ::setpwent();
    bool alone = true;
    passwd other{};
    passwd* next = nullptr;
    while (::getpwent_r(&other, buffer.data(), buffer.size(), &next) == 0 && next != nullptr) {
      if (other.pw_gid == group && other.pw_uid != self) {
        alone = false;
        break;
      }
    }
    ::endpwent();
    return alone;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tuq::client::detail
