#pragma once

// The characters file names may not hold, shared by every name a protected
// file carries: the manifest's file name and the entries of a folder archive.

#include <cstddef>
#include <string>
#include <string_view>

namespace tuq::core {

// Unicode's format characters (general category Cf) that hide or reorder
// text. Each changes how the text around it shows without being a letter
// itself, so that "invoice\u{202e}fdp.exe" shows as "invoiceexe.pdf" and tag
// characters carry text no one sees; no file name sent from here holds them.
// The other format characters stay allowed: the joiners U+200C and U+200D and
// the soft hyphen U+00AD change only how letters join or where a line may
// break, and Persian words, Indic scripts and emoji sequences need them; the
// Mongolian vowel separator U+180E is part of traditional Mongolian spelling;
// the prepended concatenation marks (the Arabic number signs U+0600 to U+0605,
// the end of ayah U+06DD, the Syriac abbreviation mark U+070F, U+0890, U+0891,
// U+08E2, the Kaithi number signs U+110BD and U+110CD) show as visible signs
// over the digits they precede.
bool is_hiding_character(char32_t c) noexcept;
// Unicode's space separators and the line and paragraph separators, which no
// file name may end with: there they are as invisible as a trailing blank.
bool is_space_character(char32_t c) noexcept;
// A character a name may not hold, as a message names it: "an invisible
// character (U+200B, zero-width space)", "a control character (U+0009)",
// "the character ":" (U+003A)".
std::string describe_name_character(char32_t c);
// Whether Windows opens a device instead of a file for a name whose stem (the
// part before its first dot, the whole name when it has none) is `stem`,
// ASCII letter case ignored: CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to
// LPT9, and with `with_console` also the console's CONIN$ and CONOUT$. A
// manifest's file name is held to the first set, a folder's entries to both.
enum class DeviceNames { classic, with_console };
bool is_device_stem(std::string_view stem, DeviceNames names) noexcept;
// Where in a name the character at byte `at` is: "after "{the text before
// it}"", or "at its start"; the text before it as `shown_name` shows it.
std::string where_in_name(std::string_view name, std::size_t at);
// Characters that show nothing of themselves, or reorder or break the text
// around them: control characters, the line and paragraph separators, and
// those of `is_hiding_character`. Spaces show as spaces and are not among them.
bool is_unseen_character(char32_t c) noexcept;
// A name as a text shown to a person quotes it: each unseen character as its
// code point in angle brackets ("rtl<U+202E>txt.exe.pdf"), so that a name
// can't reverse or hide the sentence around it; bytes that are not UTF-8 as
// U+FFFD.
std::string shown_name(std::string_view name);

}  // namespace tuq::core
