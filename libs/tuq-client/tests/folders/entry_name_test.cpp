#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tuq/client/folders/entry_name.hpp"

namespace tuq::client {
namespace {

// Reasons are compared word for word, so rewording one in the implementation breaks rows here and
// in the received-name test.
TEST(EntryName, ReasonsInTheOrderTheyAreTested) {
  struct Case {
    std::string name;
    // nullopt means the name is accepted.
    std::optional<std::string_view> reason;
  };
  // Some rows break two rules at once and so fix which is reported: ".." also ends with a dot but
  // must come back as a relative component, while "..." is only a trailing dot. Others sit at an
  // edge: 4096 bytes pass and 4097 do not, COM0 is reserved but COM10 is not, and "CON .txt"
  // passes because the part before the dot is "CON " with its space.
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
    // The first 40 characters identify the row without printing the 4097-byte name in full.
    EXPECT_EQ(check_entry_name(c.name), c.reason) << c.name.substr(0, 40);
  }
}

// The joiners and the soft hyphen real names are spelt with pass; what hides
// or reorders text does not, in any component.
TEST(EntryName, RealNamesPassAndHidingCharactersDoNot) {
  struct Case {
    std::string label;
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Persian", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf", true},
      {"Hindi", "docs/\u0930\u200d\u094d\u092f.txt", true},
      {"Malayalam", "\u0d28\u0d4d\u200d/\u0d2e\u0d32.txt", true},
      {"emoji sequence", "\U0001F469\u200d\U0001F4BB/notes.txt", true},
      {"soft hyphen", "Donau\u00addampf.odt", true},
      {"Mongolian vowel separator", "\u182d\u1822\u180e\u1820/a.txt", true},
      {"Arabic number sign", "\u0600\u0661\u0662.pdf", true},
      {"Arabic end of ayah", "\u06dd\u0661.txt", true},
      {"Syriac abbreviation mark", "\u070f\u0710.txt", true},
      {"Arabic pound mark above", "\u0890\u0661/\u0891\u0661.txt", true},
      {"Arabic disputed end of ayah", "\u08e2\u0661.txt", true},
      {"Kaithi number signs", "\U000110bd\u0967/\U000110cd\u0967.txt", true},
      {"right-to-left override", "sub/invoice\u202efdp.exe", false},
      {"right-to-left isolate", "a\u2067b/c", false},
      {"right-to-left mark", "a\u200fb", false},
      {"zero-width space", "a\u200bb", false},
      {"word joiner", "a\u2060b", false},
      {"byte order mark", "\ufeffa", false},
      {"interlinear annotation", "a\ufff9b", false},
      {"tag character", "a\U000E0041", false},
      {"trailing no-break space", "dir\u00a0/x", false},
  };
  for (const Case& c : cases) {
    const auto reason = check_entry_name(c.name);
    // Only acceptance is checked here, not which reason came back. The label is printed because
    // the name itself may hold characters that do not show.
    EXPECT_EQ(!reason.has_value(), c.accepted) << c.label;
  }
}

// A received name keeps what the rule accepts as it is, shows what hides
// text as "_", and is refused for anything else with the rule's reason.
TEST(ReceivedEntryName, HidingCharactersBecomeVisibleAndTheRestOfTheRuleHolds) {
  struct Case {
    std::string label;
    std::string stored;
    // Holds the name to create on success, or the same reason text check_entry_name uses on
    // refusal.
    std::expected<std::string, std::string_view> created;
  };
  // U+202E takes three bytes in UTF-8, so this is 4093 + 3 = 4096 bytes, exactly the limit.
  // Mended, it shrinks to 4094.
  const std::string longest = std::string(4093, 'a') + "\u202e";
  // The rows fix how mending and checking combine. Length is judged on the name as sent: longest
  // plus one letter is 4097 bytes and refused, though mended it would be 4095. Trailing dots and
  // device names are judged after mending, so "a." plus a zero-width space becomes "a._" and
  // passes. Replacing rather than dropping matters too: without the "_", "CON_.txt" would turn
  // into the reserved "CON.txt".
  const Case cases[] = {
      {"plain", "a/b.txt", "a/b.txt"},
      {"Persian", "\u0645\u06cc\u200c\u062e.pdf", "\u0645\u06cc\u200c\u062e.pdf"},
      {"override", "invoice\u202efdp.exe", "invoice_fdp.exe"},
      {"several in several components", "\u200ba\u2066/b\U000E0041", "_a_/b_"},
      {"alone", "\ufeff", "_"},
      {"trailing spaces of each component", "a\u3000/b\u00a0", "a_/b_"},
      {"spaces inside stay", "a\u00a0b\u3000c", "a\u00a0b\u3000c"},
      {"a dot before it", "a.\u200b", "a._"},
      {"a device name with it", "CON\u200b.txt", "CON_.txt"},
      {"as long as a name may be", longest, std::string(4093, 'a') + "_"},
      {"trailing blank", "name ", std::unexpected("name ends with a dot or space")},
      {"trailing dot", "a\u202e/b.", std::unexpected("name ends with a dot or space")},
      {"climb", "\u202e/../x", std::unexpected("relative path component")},
      {"colon", "a\u200b:b", std::unexpected("character not allowed in file names")},
      {"device name", "\u200b/aux.c", std::unexpected("reserved device name")},
      {"empty component", "a\u200b//b", std::unexpected("empty or absolute path component")},
      {"empty", "", std::unexpected("empty name")},
      {"too long as sent", longest + "a", std::unexpected("name too long")},
      {"not UTF-8", "caf\xe9", std::unexpected("character not allowed in file names")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(received_entry_name(c.stored), c.created) << c.label;
  }
}

// The mend alone, as a single file's name gets it: characters the folder
// rule refuses for other reasons stay, since a single file's name rule lets
// them through.
TEST(MendReceivedName, HidingCharactersAndTrailingSpacesOnly) {
  struct Case {
    std::string label;
    std::string sent;
    std::string shown;
  };
  // An ordinary trailing blank stays while a trailing ideographic space becomes "_";
  // received_entry_name refuses that blank instead. The last row shows that a stray byte is copied
  // through and does not stop the zero-width space after it from being replaced.
  const Case cases[] = {
      {"override", "invoice\u202efdp.exe", "invoice_fdp.exe"},
      {"zero-width space", "a\u200bb.txt", "a_b.txt"},
      {"byte order mark", "\ufeffnotes.txt", "_notes.txt"},
      {"trailing ideographic space", "plan\u3000", "plan_"},
      {"trailing blank stays", "plan ", "plan "},
      {"what Windows refuses stays", "a<b>?.txt", "a<b>?.txt"},
      {"visible signs stay", "\u0600\u0661\u180e.txt", "\u0600\u0661\u180e.txt"},
      {"bytes that are not UTF-8 stay", "caf\xe9\u200b", "caf\xe9_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mend_received_name(c.sent), c.shown) << c.label;
  }
}

}  // namespace
}  // namespace tuq::client
