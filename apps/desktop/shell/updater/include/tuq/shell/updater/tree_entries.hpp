#pragma once

// The list of its own entries that a tree of the update package carries
// beside its marker, written when the package is made (packaging/list-entries):
// one line an entry, "d 0 PATH" for a folder and "f SIZE PATH" for a regular
// file, PATH relative to the tree with "/" between its parts; the list leaves
// itself out. The updater replaces an installed tree only when the tree holds
// nothing the list does not name, each entry of the kind and size listed, so
// that a folder holding anything else (the person's files, another program)
// is never swapped out; entries the list names and the tree lacks lose
// nothing and are allowed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/shell/updater/error.hpp"

namespace tuq::shell::updater {

inline constexpr std::string_view entry_list_path = "share/tuq-desktop/entries";

// A tree with the marker and without its list: nothing tells its files from
// others', so it is not replaced, and a fresh unpack brings the list.
inline constexpr std::string_view missing_list_text =
    "this copy's list of its files is missing: unpack the new version again";

enum class EntryKind : std::uint8_t { folder, file, other };

struct ListedEntry {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;  // a file's bytes; 0 for a folder
  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

using EntryList = std::map<std::string, ListedEntry, std::less<>>;

// The list's text, or why it is not one.
UpdaterResult<EntryList> parse_entry_list(std::string_view text);

// The list the tree under the open folder `tree` carries; missing_list_text
// when there is none, else why it can't be read.
UpdaterResult<EntryList> read_entry_list(int tree);

// How the tree under the open folder `tree` differs from its list.
struct TreeComparison {
  // The first entry found that the list does not name, or names as another
  // kind or size; nothing when there is none.
  std::optional<std::string> unlisted;
  // How many listed entries the tree holds.
  std::size_t listed_found = 0;
};

// Walks the tree without following links, relative to its open folder, and
// stops at the first unlisted entry: a folder that holds a great deal more
// (a home folder) is told apart at once.
UpdaterResult<TreeComparison> compare_with_list(int tree, const EntryList& list);

}  // namespace tuq::shell::updater
