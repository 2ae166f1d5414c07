#include "tuq/app/backup_name.hpp"

namespace tuq::app {

std::string default_backup_file_name(const std::optional<std::string>& email) {
  // Both characters are ASCII, so a byte-wise replacement leaves every other
  // character of a UTF-8 address whole.
  std::string account = email.value_or("account");
  for (char& c : account)
    if (c == '.' || c == '@') c = '-';
  return "tuq-" + account + ".tuqbackup";
}

}  // namespace tuq::app
