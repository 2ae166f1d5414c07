#pragma once

// The characters file names may not hold, shared by every name a protected
// file carries: the manifest's file name and the entries of a folder archive.

namespace tuq::core {

// Unicode's format characters (general category Cf) but three. Each changes
// how the text around it shows without being a letter itself, so that
// "invoice\u{202e}fdp.exe" shows as "invoiceexe.pdf" and tag characters carry
// text no one sees; no file name may hold them. The joiners U+200C and U+200D
// and the soft hyphen U+00AD change only how letters join or where a line may
// break, and Persian words, Indic scripts and emoji sequences need them.
bool is_hiding_character(char32_t c) noexcept;
// Unicode's space separators and the line and paragraph separators, which no
// file name may end with: there they are as invisible as a trailing blank.
bool is_space_character(char32_t c) noexcept;

}  // namespace tuq::core
