#pragma once

#include <optional>
#include <string>

namespace tuq::app {

// The name the backup's save dialog proposes: "tuq-", the account's e-mail
// with every "." and "@" turned into "-" (nothing else changes), and
// ".tuqbackup"; "account" in place of the address when no personal account
// is loaded.
std::string default_backup_file_name(const std::optional<std::string>& email);

}  // namespace tuq::app
