/*
 * Turns a script array of byte values into the text they spell, or refuses it with one fixed
 * message; whether the text is valid JSON is not looked at here.
 */
#include "tuq/shell/gtk/page_arguments.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::shell::gtk {

namespace {

constexpr std::string_view refusal = "the bridge expects JSON arguments";

std::expected<std::string, std::string> refused() { return std::unexpected(std::string(refusal)); }

}  // namespace

std::expected<std::string, std::string> page_arguments_json(JSCValue* bytes) {
  if (!jsc_value_is_array(bytes)) return refused();
  JSCValue* length = jsc_value_object_get_property(bytes, "length");
  const double count = jsc_value_to_double(length);
  g_object_unref(length);
  // Negated so that NaN, which fails both comparisons, is refused before the count sizes a buffer.
  if (!(count >= 0 && count <= static_cast<double>(max_page_arguments))) return refused();

  std::vector<char, crypto::WipingAllocator<char>> text(static_cast<std::size_t>(count));
  bool ok = true;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(bytes, static_cast<guint>(i));
    // A value that is no number becomes -1 and fails the range check: 65 is stored as 'A', while
    // 65.5 or 256 refuses the whole array.
    const double value = jsc_value_is_number(item) ? jsc_value_to_double(item) : -1;
    g_object_unref(item);
    ok = value >= 0 && value <= 255 && std::floor(value) == value;
    if (ok) text[i] = static_cast<char>(static_cast<unsigned char>(value));
  }
  if (!ok) return refused();
  return std::string(text.data(), text.size());
}

}  // namespace tuq::shell::gtk
