#pragma once

// The characters file names may not hold, shared by every name a protected
// file carries: the manifest's file name and the entries of a folder archive.

namespace tuq::core {

// Unicode's format characters (general category Cf), which no file name may
// hold: they are invisible, and some reorder what follows them on screen.
bool is_format_character(char32_t c) noexcept;
// Unicode's space separators and the line and paragraph separators, which no
// file name may end with: there they are as invisible as a trailing blank.
bool is_space_character(char32_t c) noexcept;

}  // namespace tuq::core
