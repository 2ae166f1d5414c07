#pragma once

// The JSON text of a page's call arguments. The bridge script hands it over
// as a list of its UTF-8 byte values, not as a string: a password typed in
// the page then never becomes a string of this process's script engine, whose
// copies no one can wipe. The text is read here into storage that is wiped as
// it grows. The list itself is only read, never written: it belongs to
// WebKit's script engine, which this process must leave as WebKit made it
// (the page clears its own list once it has sent it).

#include <jsc/jsc.h>

#include <cstddef>
#include <expected>
#include <string>

namespace tuq::shell::gtk {

inline constexpr std::size_t max_page_arguments = 8 * 1024 * 1024;

// "the bridge expects JSON arguments" for anything but a list of at most
// max_page_arguments byte values (whole numbers 0 to 255).
std::expected<std::string, std::string> page_arguments_json(JSCValue* bytes);

}  // namespace tuq::shell::gtk
