/*
 * Small text helpers for identifiers, CSV export, times, paths and form input. They keep no state
 * and touch no file: path_file_name works on the path's text alone, and format_utc_time relies on
 * civil_from_days for the calendar part.
 */
#include "tuq/app/helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::app {

namespace {

// Capitals fail here, which is why parse_file_id lowers the text first.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Days since 1970-01-01 to a civil date (after H. Hinnant's algorithm).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days) {
  // Moves day zero to 1 March of year 0, so that a leap day falls at the end of a counted year.
  // For days = 0 this gives era 4, year_of_era 369, day_of_year 306 and mp 10, hence 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; otherwise
  // day_of_era would be negative and wrap when cast to unsigned.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {.year = year, .month = month, .day = day};
}

}  // namespace

AppResult<std::string> parse_file_id(std::string_view text) {
  const std::string id = json::to_lower_ascii(json::trim_white_space(text));
  if (id.size() != 32 || !std::ranges::all_of(id, is_lower_hex))
    return std::unexpected(make_other_error(std::string(invalid_file_id_text)));
  return id;
}

std::string csv_cell(std::string_view text) {
  std::string cell = "\"";
  // A spreadsheet may run a cell that starts with one of these characters as a formula; the
  // apostrophe makes it text. For example, =a"b becomes "'=a""b".
  if (!text.empty() && std::string_view("+-=@\t\r").find(text.front()) != std::string_view::npos) cell += '\'';
  for (char c : text) {
    if (c == '"') cell += '"';
    cell += c;
  }
  cell += '"';
  return cell;
}

std::string format_utc_time(std::int64_t unix_seconds) {
  constexpr std::int64_t day_seconds = 86400;
  std::int64_t days = unix_seconds / day_seconds;
  std::int64_t rest = unix_seconds % day_seconds;
  // The remainder of a negative time is negative, so a day is borrowed: -1 becomes day -1 with
  // 86399 seconds left, giving 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += day_seconds;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::string path_file_name(const std::filesystem::path& path) {
  std::string_view text = path.native();
  // Trailing separators and "." components name no file of their own.
  for (;;) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // Only the dot is cut, and the loop then strips the slash before it: "/a/b/./" shrinks to
    // "/a/b" and yields "b".
    if (text == "." || text.ends_with("/.")) {
      text.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // The root, "." and a path ending in ".." have no name to show and give an empty string.
  if (last.empty() || last == "..") return {};
  return json::with_replacement_characters(last);
}

SetupForm trim_setup_form(SetupForm form) {
  const auto trim = [](std::string& text) { text = std::string(json::trim_white_space(text)); };
  trim(form.service_url);
  trim(form.registry_key);
  trim(form.org_id);
  trim(form.idp_client_id);
  return form;
}

// Removes every equal entry, not just the first. The value must not view an entry of this same
// list, since erasing moves entries underneath it.
void remove_text_from_list(std::vector<std::string>& list, std::string_view value) {
  std::erase_if(list, [value](const std::string& entry) { return entry == value; });
}

}  // namespace tuq::app
