#pragma once

// What a held folder's disk and group say about who else can reach it.

#include <optional>
#include <string>

#include <sys/types.h>

namespace tuq::client::detail {

// The name a person knows the folder's disk by ("FAT", "exFAT", "NTFS") when
// that file system keeps no permissions of its own: every entry shows the
// mount's owner and mode. Nothing for a disk that keeps them, or one that
// cannot be told.
std::optional<std::string> disk_without_permissions(int folder) noexcept;

// Whether nobody but this user belongs to the group: no member listed other
// than this user, and no other account has it as its own group (a private
// group of one, as Debian gives each account).
bool group_of_this_user_alone(gid_t group) noexcept;

}  // namespace tuq::client::detail
