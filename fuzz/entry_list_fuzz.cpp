// The list of a package's own entries, which the updater reads from the
// installed folder before it replaces anything: any bytes are refused with a
// text or give entries of usable relative paths, and a list written back as
// the packaging writes it reads as the same list.

#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "tuq/shell/updater/tree_entries.hpp"

namespace {

using tuq::shell::updater::EntryKind;
using tuq::shell::updater::EntryList;

std::string written(const EntryList& list) {
  std::string text;
  for (const auto& [path, entry] : list) {
    text += entry.kind == EntryKind::folder ? "d " : "f ";
    text += std::to_string(entry.size) + " " + path + "\n";
  }
  return text;
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = tuq::shell::updater::parse_entry_list(text);
  if (!list) {
    tuq_fuzz_require(!list.error().text.empty());
    return 0;
  }
  for (const auto& [path, entry] : *list) {
    tuq_fuzz_require(!path.empty() && path.front() != '/' && path.find('\n') == std::string::npos);
    tuq_fuzz_require(path != ".." && !path.starts_with("../") && path.find("/../") == std::string::npos &&
                     !path.ends_with("/.."));
    tuq_fuzz_require(entry.kind != EntryKind::other && (entry.kind == EntryKind::file || entry.size == 0));
  }
  auto again = tuq::shell::updater::parse_entry_list(written(*list));
  tuq_fuzz_require(again.has_value() && *again == *list);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  const std::string list = "d 0 bin\nf 1048576 bin/tuq-desktop\nd 0 share\nf 12 share/tuq-desktop/README\n";
  return {{list.begin(), list.end()}};
}
