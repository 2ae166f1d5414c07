/*
 * Checks the rules for a manifest, the JSON that names one file and its size, and how it is
 * sealed. Names go through sent_file_name_fault, which returns nothing for a good name and words
 * for a bad one; write_manifest applies the same rule, while read_manifest lets through some names
 * the writer refuses. Several tests write a manifest, read it back and compare. Others read JSON
 * typed by hand, which can hold what the writer would not produce. The sealing test takes written
 * bytes through seal_manifest and open_manifest with derived keys.
 */
#include <gtest/gtest.h>

#include "tuq/core/manifest.hpp"
#include "tuq/core/name_characters.hpp"
#include "tuq/crypto/key_schedule.hpp"

namespace tuq::core {
namespace {

using crypto::Bytes;

// Counts pieces, not bytes, so a piece of several bytes gives a string longer than times.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ManifestNames, RefusedAndAccepted) {
  // A device name is recognised by the part before the first dot, in upper or lower case, so
  // "Nul.tar.gz" is refused. The length limit is 255 bytes, hence 256 letters here and 255 among
  // the accepted names. The last name is built with its length, because a plain literal would end
  // at its zero byte.
  const std::string refused[] = {"",
                                 ".",
                                 "..",
                                 "...",
                                 "name.",
                                 "name ",
                                 "a/b",
                                 "a:b",
                                 "a\\b",
                                 "CON",
                                 "con.txt",
                                 "Nul.tar.gz",
                                 "com1",
                                 "LPT0.doc",
                                 repeat("a", 256),
                                 "tab\there",
                                 "next\u0085line",
                                 "del\x7f",
                                 std::string("nul\0x", 5)};
  // True means that a fault was returned, so the name is refused.
  for (const std::string& name : refused) EXPECT_TRUE(sent_file_name_fault(name)) << debug_quoted(name);
  // Near misses that have to pass. COM needs exactly one digit after it, so "COM10" and "com.txt"
  // are ordinary names, and a leading blank makes " CON" another name. Dots count against a name
  // at its end, not inside. The 85 euro signs take 3 bytes of UTF-8 each and so sit exactly on the
  // limit of 255 bytes.
  const std::string accepted[] = {".hidden",
                                  "CONSOLE.txt",
                                  "xcon",
                                  "COM10",
                                  "com.txt",
                                  "a..b",
                                  " CON",
                                  "<>|?*\"",
                                  repeat("a", 255),
                                  repeat("\u20ac", 85),
                                  "r\u00e9sum\u00e9.pdf"};
  for (const std::string& name : accepted) EXPECT_EQ(sent_file_name_fault(name), std::nullopt) << debug_quoted(name);
}

// The one device-name check the manifest's file name and a folder's entries
// share: the four plain names and COM/LPT with one digit in both sets, the
// console's two in the entries' set only, ASCII case ignored.
TEST(DeviceStems, EachSetRefusesItsNames) {
  struct Case {
    std::string stem;
    bool classic;
    bool with_console;
  };
  // The match is exact apart from ASCII case: "CON " is not trimmed, "COM10" has one digit too
  // many, and NUL with a zero byte behind it has four characters. U+00C7 lies outside ASCII and is
  // not taken for a C.
  const Case cases[] = {
      {"CON", true, true},        {"prn", true, true},
      {"Aux", true, true},        {"nUl", true, true},
      {"COM0", true, true},       {"com9", true, true},
      {"LPT0", true, true},       {"lpt9", true, true},
      {"CONIN$", false, true},    {"conout$", false, true},
      {"CONIN", false, false},    {"CONOUT", false, false},
      {"CONIN$$", false, false},  {"COM", false, false},
      {"COM10", false, false},    {"COMX", false, false},
      {"CON ", false, false},     {"con_", false, false},
      {"CONSOLE", false, false},  {"", false, false},
      {"\u00c7ON", false, false}, {std::string("NUL\0", 4), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_device_stem(c.stem, DeviceNames::classic), c.classic) << debug_quoted(c.stem);
    EXPECT_EQ(is_device_stem(c.stem, DeviceNames::with_console), c.with_console) << debug_quoted(c.stem);
  }
  // The manifest's name keeps to the first set: a file may be sent as "CONIN$.txt".
  EXPECT_EQ(sent_file_name_fault("CONIN$.txt"), std::nullopt);
  // The message repeats the stem as it was typed, without the extension.
  EXPECT_EQ(sent_file_name_fault("aux.txt"), "is the name of a device on Windows (aux)");
}

// Characters that change how a name shows without showing themselves:
// "invoice\u202Efdp.exe" displays as "invoiceexe.pdf". They are refused
// anywhere, and every kind of space at the end, as a blank is; the joiners and
// the soft hyphen that real names are spelt with pass, beside them.
TEST(ManifestNames, HidingCharactersAreRefusedAndRealNamesPass) {
  struct Case {
    std::string label;
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Persian with a zero-width non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf", true},
      {"Hindi with a joiner (eyelash ra)", "\u0930\u200d\u094d\u092f.txt", true},
      {"Hindi", "\u0939\u093f\u0928\u094d\u0926\u0940.docx", true},
      {"Malayalam chillu with a joiner", "\u0d28\u0d4d\u200d.txt", true},
      {"Malayalam", "\u0d2e\u0d32\u0d2f\u0d3e\u0d33\u0d02.pdf", true},
      {"emoji sequence: technologist", "\U0001F469\u200d\U0001F4BB notes.txt", true},
      {"emoji sequence: family", "\U0001F468\u200d\U0001F469\u200d\U0001F467.png", true},
      {"soft hyphen", "Donau\u00addampf\u00adschiff.odt", true},
      {"Hebrew", "\u05e9\u05dc\u05d5\u05dd.txt", true},
      {"Arabic", "\u0645\u0644\u0641.pdf", true},
      {"combining mark", "e\u0301.txt", true},
      {"no-break space inside", "no\u00a0break inside.txt", true},
      {"ideographic space first", "\u3000leading.txt", true},
      {"right-to-left override", "invoice\u202efdp.exe", false},
      {"left-to-right embedding", "a\u202ab", false},
      {"right-to-left embedding", "a\u202bb", false},
      {"pop directional formatting", "a\u202cb", false},
      {"left-to-right override", "a\u202db", false},
      {"left-to-right isolate", "a\u2066b", false},
      {"right-to-left isolate", "a\u2067b", false},
      {"first strong isolate", "a\u2068b", false},
      {"pop directional isolate", "a\u2069b", false},
      {"Arabic letter mark", "a\u061cb", false},
      {"left-to-right mark", "a\u200eb", false},
      {"right-to-left mark", "a\u200fb", false},
      {"zero-width space", "a\u200bb", false},
      {"word joiner", "a\u2060b", false},
      {"invisible times", "a\u2062b", false},
      {"invisible plus", "a\u2064b", false},
      {"byte order mark", "\ufeffname", false},
      {"interlinear annotation", "a\ufff9hidden\ufffashown\ufffbb", false},
      {"tag text", "report\U000E0069\U000E0067\U000E006E.pdf", false},
      {"cancel tag", "flag\U000E007F", false},
      {"language tag", "\U000E0001name", false},
      {"trailing no-break space", "name\u00a0", false},
      {"trailing ideographic space", "name\u3000", false},
      {"trailing em space", "name\u2003", false},
      {"trailing narrow no-break space", "name\u202f", false},
      {"trailing line separator", "name\u2028", false},
      {"blank, then no-break space", "name \u00a0", false},
  };
  for (const Case& c : cases) {
    // The optional is empty for a good name, so its negation is true exactly when the name is
    // accepted.
    EXPECT_EQ(!sent_file_name_fault(c.name), c.accepted) << c.label << ": " << debug_quoted(c.name);
    const auto written = write_manifest(make_single_file_manifest(c.name, 1));
    // Fatal, because *written is used below and a failed result holds no value.
    ASSERT_EQ(written.has_value(), c.accepted) << c.label;
    if (c.accepted) {
      auto read = read_manifest(*written);
      ASSERT_TRUE(read) << c.label;
      // The name has to come back byte for byte. Normalising it would fail here: the letter e
      // followed by U+0301 must not turn into the single character U+00E9.
      EXPECT_EQ(read->files.front().name, c.name) << c.label;
    }
  }
}

// Signs that show, and traditional Mongolian spelling, are no hiding characters.
TEST(ManifestNames, VisibleFormatCharactersPass) {
  struct Case {
    std::string label;
    std::string name;
  };
  // The rows carry no flag, since these names have to pass both the name check and the round trip
  // through JSON.
  const Case cases[] = {
      {"Mongolian vowel separator", "\u182d\u1822\u180e\u1820.txt"},
      {"Arabic number sign", "\u0600\u0661\u0662.pdf"},
      {"Arabic sign sanah", "\u0601\u0661.pdf"},
      {"Arabic footnote marker", "\u0602\u0661.pdf"},
      {"Arabic sign safha", "\u0603\u0661.pdf"},
      {"Arabic sign samvat", "\u0604\u0661.pdf"},
      {"Arabic number mark above", "\u0605\u0661.pdf"},
      {"Arabic end of ayah", "\u06dd\u0661.txt"},
      {"Syriac abbreviation mark", "\u070f\u0710.txt"},
      {"Arabic pound mark above", "\u0890\u0661.txt"},
      {"Arabic piastre mark above", "\u0891\u0661.txt"},
      {"Arabic disputed end of ayah", "\u08e2\u0661.txt"},
      {"Kaithi number sign", "\U000110bd\u0967.txt"},
      {"Kaithi number sign above", "\U000110cd\u0967.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sent_file_name_fault(c.name), std::nullopt) << c.label;
    const auto written = write_manifest(make_single_file_manifest(c.name, 1));
    ASSERT_TRUE(written) << c.label;
    auto read = read_manifest(*written);
    ASSERT_TRUE(read) << c.label;
    EXPECT_EQ(read->files.front().name, c.name) << c.label;
  }
}

// A manifest written by an earlier version, whose name rule refused neither
// characters that hide text nor a Unicode space other than the blank at the
// end, is read: the opener shows such a name mended. What is sent from here
// keeps the whole rule; what no version sent stays refused on reading too.
TEST(ManifestNames, EveryNameAnEarlierVersionWroteIsRead) {
  struct Case {
    std::string label;
    std::string name;
    // What read_manifest does with the name; sending refuses it either way.
    bool read;
  };
  // The rows from the trailing blank on break the reading rule as well: a blank or dot at the end,
  // path separators and the colon, a device name, dots alone and a control character.
  const Case cases[] = {
      {"zero-width space", "a\u200bb.txt", true},
      {"right-to-left override", "invoice\u202efdp.exe", true},
      {"byte order mark", "\ufeffname.txt", true},
      {"tag text", "report\U000E0069.pdf", true},
      {"trailing no-break space", "name\u00a0", true},
      {"trailing ideographic space", "name\u3000", true},
      {"trailing line separator", "name\u2028", true},
      {"trailing blank", "name ", false},
      {"trailing dot", "name.", false},
      {"slash", "a/b", false},
      {"colon", "a:b", false},
      {"backslash", "a\\b", false},
      {"device name", "con.txt", false},
      {"dots only", "...", false},
      {"next line", "a\u0085b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(sent_file_name_fault(c.name));
    // The writer stays strict also for the names that reading accepts.
    EXPECT_FALSE(write_manifest(make_single_file_manifest(c.name, 7)));
    std::string escaped;
    // The JSON is put together by hand because the writer refuses these names. The backslash is
    // the one character in the table that JSON needs escaped: the three characters a\b become
    // a\\b. A new row with a quote or a control character below U+0020 would need more escaping
    // here.
    for (char ch : c.name) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    const std::string text = R"({"tuq_manifest":1,"files":[{"name":")" + escaped + R"(","size":7}]})";
    auto read = read_manifest(crypto::as_bytes(text));
    // error() may be called on a failed result only, hence the choice in the streamed text.
    ASSERT_EQ(read.has_value(), c.read) << (read ? "read" : read.error().message());
    if (read) {
      EXPECT_EQ(read->files.front().name, c.name);
    } else {
      // Checking the message shows that the refusal comes from the name rule and not from a
      // mistake in the JSON built above.
      EXPECT_EQ(read.error().message(), "invalid manifest: unsafe file name " + debug_quoted(c.name));
    }
  }
}

// A refused name says what breaks the rule and where, in words a person can
// act on; every name the rule refuses has such words, and no name it keeps.
TEST(ManifestNames, AFaultIsNamedWithTheCharacterAndWhereItIs) {
  struct Case {
    std::string name;
    // Holds no value for a name that passes.
    std::optional<std::string> fault;
  };
  // A fault quotes the text before the offending character: for Invoice, U+200B and " 2026.pdf"
  // that is "Invoice". With nothing before it the words are "at its start", and a fault at the end
  // says "ends with" and gives no position. The escape \xff stops at the dot, which is no hex
  // digit, and makes a byte that cannot occur in UTF-8.
  const Case cases[] = {
      {"Invoice\u200b 2026.pdf", "holds an invisible character (U+200B, zero-width space) after \"Invoice\""},
      {"\u202eevil.pdf", "holds an invisible character (U+202E, right-to-left override) at its start"},
      {"tab\there.txt", "holds a control character (U+0009) after \"tab\""},
      {"a:b.txt", "holds the character \":\" (U+003A) after \"a\""},
      {"tag\U000E0041.txt", "holds an invisible tag character (U+E0041) after \"tag\""},
      // The tag block's first and last characters, the cancel tag.
      {"tag\U000E0020.txt", "holds an invisible tag character (U+E0020) after \"tag\""},
      {"flag\U000E007F.txt", "holds an invisible tag character (U+E007F) after \"flag\""},
      {"report.pdf\u00a0", "ends with an invisible character (U+00A0, no-break space)"},
      {"report ", "ends with a blank"},
      {"report.", "ends with a dot"},
      {"", "is empty"},
      {"...", "is made of dots only"},
      {std::string(256, 'a'), "is longer than the 255 bytes a name may have"},
      {"Con.txt", "is the name of a device on Windows (Con)"},
      {"bad\xff.txt", "holds bytes that are not UTF-8 text after \"bad\""},
      {"Invoice 2026.pdf", std::nullopt},
      {"caf\u00e9\u200d.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both sides are optionals, so this compares the exact wording of a fault as well as its
    // absence.
    EXPECT_EQ(sent_file_name_fault(c.name), c.fault) << c.name;
    // The manifest the send then writes keeps the same rule.
    EXPECT_EQ(write_manifest(make_single_file_manifest(c.name, 1)).has_value(), !c.fault) << c.name;
  }
}

// The refused name goes into the error in escaped form, so that a control or invisible character
// shows up as text and cannot change how the message itself is displayed.
TEST(ManifestNames, MessagesShowTheNameInDebugForm) {
  struct Case {
    std::string name;
    const char* text;
  };
  const Case cases[] = {
      {"a/b", "invalid manifest: unsafe file name \"a/b\""},
      {"tab\there", "invalid manifest: unsafe file name \"tab\\there\""},
      {"q\"\\.", "invalid manifest: unsafe file name \"q\\\"\\\\.\""},
      {"next\u0085", "invalid manifest: unsafe file name \"next\\u{85}\""},
      {std::string("nul\0", 4), "invalid manifest: unsafe file name \"nul\\0\""},
      {"it's.", "invalid manifest: unsafe file name \"it's.\""},
      {"e\u0301/\u00e9", "invalid manifest: unsafe file name \"e\\u{301}/\u00e9\""},
      // The tag characters, first to last, are escaped as the invisible ones they are.
      {"flag\U000E0020\U000E007F", "invalid manifest: unsafe file name \"flag\\u{e0020}\\u{e007f}\""},
  };
  for (const Case& c : cases) {
    auto valid = validate_manifest(make_single_file_manifest(c.name, 1));
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message(), c.text);
  }
}

TEST(ManifestRules, TextsVersionsAndEntryCount) {
  // The variants below are copies of this valid manifest with one thing changed, so a refusal has
  // one possible cause.
  Manifest base = make_single_file_manifest("file.bin", 3);
  struct Case {
    const char* name;
    Manifest manifest;
    const char* text;  // null: valid
  };
  Manifest lines = base;
  // A description may run over several lines, but the line feed is the one control character of
  // these three that passes; the tab and the carriage return below are refused.
  lines.description = "first\nsecond";
  Manifest tab = base;
  tab.description = "a\tb";
  Manifest carriage = base;
  carriage.description = "a\rb";
  Manifest longest = base;
  // The longest content type accepted, in bytes; the next variant is one byte over.
  longest.files[0].content_type = repeat("x", 4096);
  Manifest too_long = base;
  too_long.files[0].content_type = repeat("x", 4097);
  Manifest classification = base;
  // U+009B is a control character outside ASCII and takes two bytes in UTF-8, so a check for bytes
  // below 0x20 would miss it.
  classification.classification = "secret\u009b";
  Manifest empty_texts = base;
  empty_texts.classification = "";
  Manifest none = base;
  // files is a list, yet a valid manifest has exactly one entry, so an empty list and a list of
  // two are refused with the same message.
  none.files.clear();
  Manifest two = base;
  two.files.push_back(base.files[0]);
  Manifest version = base;
  version.version = 2;
  const Case cases[] = {
      {"line feeds", lines, nullptr},
      {"tab", tab, "invalid manifest: invalid description"},
      {"carriage return", carriage, "invalid manifest: invalid description"},
      {"content type of 4096 bytes", longest, nullptr},
      {"content type of 4097 bytes", too_long, "invalid manifest: invalid content_type"},
      {"C1 control in classification", classification, "invalid manifest: invalid classification"},
      {"empty texts", empty_texts, nullptr},
      {"no entry", none, "invalid manifest: TUQ 1.0 manifests carry exactly one file"},
      {"two entries", two, "invalid manifest: TUQ 1.0 manifests carry exactly one file"},
      {"version 2", version, "invalid manifest: unsupported manifest version 2"},
  };
  for (const Case& c : cases) {
    auto written = write_manifest(c.manifest);
    if (c.text == nullptr) {
      ASSERT_TRUE(written) << c.name;
      auto read = read_manifest(*written);
      ASSERT_TRUE(read) << c.name;
      // Comparing whole manifests shows that no field is lost or changed on the way through JSON.
      EXPECT_EQ(*read, c.manifest) << c.name;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().message(), c.text) << c.name;
    }
  }
}

// Pins the exact bytes written: no blanks between members, a fixed member order, and texts that
// were not set left out, while a size of 0 is still written.
TEST(ManifestJson, CompactFixedOrderAndDeterministic) {
  Manifest manifest = make_single_file_manifest("a\"b.txt", 5);
  manifest.files[0].content_type = "text/plain";
  manifest.description = "x\ny";
  // In a raw string a backslash stands for itself. The quote in the name is therefore expected as
  // a backslash and a quote, and the line feed in the description as a backslash and the letter n.
  Bytes expected = bytes_of(
      R"({"tuq_manifest":1,"files":[{"name":"a\"b.txt","size":5,"content_type":"text/plain"}],"description":"x\ny"})");
  EXPECT_EQ(*write_manifest(manifest), expected);
  EXPECT_EQ(*write_manifest(manifest), *write_manifest(manifest));
  EXPECT_EQ(*write_manifest(make_single_file_manifest("a", 0)),
            bytes_of(R"({"tuq_manifest":1,"files":[{"name":"a","size":0}]})"));
}

TEST(ManifestJson, ReadingRules) {
  struct Case {
    const char* name;
    const char* json;
    const char* text;        // null: accepted
    // Lets a row fix just the telling part of a message, such as the field or type it names.
    bool whole_text = true;  // else the text only has to appear in the message
  };
  // Columns count from 1. In the row with a second files member the first 50 characters end with
  // the comma after the array, so the repeated name with its quotes takes 51 to 57, and the error
  // points at 57, its closing quote. In the row with text after the object the closing brace is
  // character 50, the blank 51 and the x 52.
  const Case cases[] = {
      {"members in another order", R"({"files":[{"size":1,"name":"a"}],"tuq_manifest":1})", nullptr},
      {"unknown member skipped",
       R"({"tuq_manifest":1,"extra":{"deep":[1,2,{}]},"files":[{"name":"a","size":1,"x":0}]})", nullptr},
      {"null classification", R"({"tuq_manifest":1,"files":[{"name":"a","size":1}],"classification":null})", nullptr},
      {"second files member", R"({"tuq_manifest":1,"files":[{"name":"a","size":1}],"files":[]})",
       "invalid manifest: duplicate field `files` at line 1 column 57"},
      {"text after the object", R"({"tuq_manifest":1,"files":[{"name":"a","size":1}]} x)",
       "invalid manifest: trailing characters at line 1 column 52"},
      {"version 2", R"({"tuq_manifest":2,"files":[{"name":"a","size":1}]})",
       "invalid manifest: unsupported manifest version 2"},
      {"missing files", R"({"tuq_manifest":1})", "missing field `files`", false},
      {"manifest as a string", R"("x")", "struct Manifest", false},
      {"entry as a number", R"({"tuq_manifest":1,"files":[7]})", "struct FileEntry", false},
      {"negative size", R"({"tuq_manifest":1,"files":[{"name":"a","size":-1}]})", "invalid manifest: ", false},
  };
  for (const Case& c : cases) {
    auto read = read_manifest(bytes_of(c.json));
    if (c.text == nullptr) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().message();
    } else if (c.whole_text) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message(), c.text) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().message().find(c.text), std::string::npos) << c.name << ": " << read.error().message();
    }
  }
  // The 200 arrays are opened and closed again under the unknown member x, so the JSON is well
  // formed and its depth is the one unusual thing about it.
  std::string deep =
      R"({"tuq_manifest":1,"files":[{"name":"a","size":1}],"x":)" + repeat("[", 200) + repeat("]", 200) + "}";
  EXPECT_TRUE(read_manifest(bytes_of(deep))) << "skipped values are not depth-limited";
}

// A sealed manifest has to open to the same JSON with the keys and the artifact id it was sealed
// with, and has to fail when either of them or the sealed bytes differ.
TEST(ManifestSealing, BindsKeyAndArtifact) {
  // Bytes(16, 1) is sixteen bytes of value 1. The second set of keys swaps the last two inputs, so
  // the same material in another order has to give keys that do not open the manifest.
  crypto::ArtifactKeys keys =
      crypto::derive_artifact_keys(crypto::Suite::Tuq1, Bytes(16, 1), Bytes(32, 2), Bytes(32, 3));
  crypto::ArtifactKeys other_keys =
      crypto::derive_artifact_keys(crypto::Suite::Tuq1, Bytes(16, 1), Bytes(32, 3), Bytes(32, 2));
  // Equal to the first byte string passed to derive_artifact_keys above.
  const Bytes artifact_id(16, 1);
  Bytes json = *write_manifest(make_single_file_manifest("a", 1));
  Bytes sealed = *seal_manifest(keys, artifact_id, json);
  EXPECT_EQ(sealed.size(), json.size() + 16);
  EXPECT_EQ(*open_manifest(keys, artifact_id, sealed), json);
  Bytes changed = sealed;
  // Flips the lowest bit of the fourth byte. The length stays the same, so the refusal has to come
  // from the contents.
  changed[3] ^= 1;
  // A wrong id, wrong keys and changed bytes give the same message, so a caller cannot tell from
  // it which of them was the cause.
  for (auto failure : {open_manifest(keys, Bytes(16, 2), sealed), open_manifest(other_keys, artifact_id, sealed),
                       open_manifest(keys, artifact_id, changed)}) {
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().message(), "authenticated decryption failed");
  }
}

}  // namespace
}  // namespace tuq::core
