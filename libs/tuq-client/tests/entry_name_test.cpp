/*
 * Runs check_entry_name over a table of names, each with the exact reason for its refusal, or none
 * when it is accepted.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tuq/client/entry_name.hpp"

namespace tuq::client {
namespace {

TEST(EntryName, ReasonsInTheOrderTheyAreTested) {
  struct Case {
    std::string name;
    std::optional<std::string_view> reason;
  };
  // Order shows where two rules fit: ".." also ends with a dot, yet is refused as a relative
  // component. The limits come in pairs: 4096 bytes pass and 4097 do not. Device names match in
  // either letter case and up to the first dot, so "Aux.tar.gz" is refused, but "COM10.txt" and
  // "CON .txt" are not.
  const Case cases[] = {
      {"report.pdf", std::nullopt},
      {"folder/sub/report.pdf", std::nullopt},
      {"...a", std::nullopt},
      {"...", "name ends with a dot or space"},
      {".hidden", std::nullopt},
      {"COM10.txt", std::nullopt},
      {"con_", std::nullopt},
      {"CON .txt", std::nullopt},
      {"caf\xc3\xa9 \xc2\xa0x", std::nullopt},
      {std::string(4096, 'a'), std::nullopt},
      {"", "empty name"},
      {std::string(4097, 'a'), "name too long"},
      {"/etc/passwd", "empty or absolute path component"},
      {"a//b", "empty or absolute path component"},
      {"a/", "empty or absolute path component"},
      {"..", "relative path component"},
      {"a/./b", "relative path component"},
      {"C:x", "character not allowed in file names"},
      {"a\\b", "character not allowed in file names"},
      {"tab\there", "character not allowed in file names"},
      {"c1\xc2\x85", "character not allowed in file names"},
      {"name.", "name ends with a dot or space"},
      {"name ", "name ends with a dot or space"},
      {"con.txt", "reserved device name"},
      {"Aux.tar.gz", "reserved device name"},
      {"lpt1.log", "reserved device name"},
      {"COM0", "reserved device name"},
      {"conin$", "reserved device name"},
      {"CONOUT$.x", "reserved device name"},
      {"ok/../x", "relative path component"},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes, so a failure on the 4097-byte name stays readable.
    EXPECT_EQ(check_entry_name(c.name), c.reason) << c.name.substr(0, 40);
  }
}

}  // namespace
}  // namespace tuq::client
