/*
 * Words the errors of the JSON reader and codecs. Each factory returns an Error built from just a
 * message; a position, if there is one, is set elsewhere and text() appends it.
 */
#include "tuq/json/error.hpp"

#include <fmt/format.h>

namespace tuq::json {

std::string Error::text() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

// Three names or more give "one of `a`, `b`, `c`", two give "`a` or `b`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Error missing_field(std::string_view field) { return Error(fmt::format("missing field `{}`", field)); }

Error duplicate_field(std::string_view field) { return Error(fmt::format("duplicate field `{}`", field)); }

// An empty list gets its own wording, here and in unknown_variant, because one_of returns an empty
// string for it and the message would break off after "expected".
Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", key));
  return Error(fmt::format("unknown field `{}`, expected {}", key, one_of(expected)));
}

Error unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", text));
  return Error(fmt::format("unknown variant `{}`, expected {}", text, one_of(expected)));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error custom_error(std::string message) { return Error(std::move(message)); }

}  // namespace tuq::json
