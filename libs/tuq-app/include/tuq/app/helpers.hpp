#pragma once

// Small pure helpers several command bodies share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/app/argument_records.hpp"
#include "tuq/app/ui_error.hpp"

namespace tuq::app {

inline constexpr std::string_view invalid_file_id_text = "invalid file ID";

// Trimmed, lower-cased, and then exactly 32 hex digits; else "invalid file ID".
AppResult<std::string> parse_file_id(std::string_view text);

// One cell of the audit export: a leading "+", "-", "=", "@", tab or carriage
// return gets an apostrophe in front (so no spreadsheet runs it as a formula),
// double quotes are doubled, and the whole is quoted.
std::string csv_cell(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC of the proleptic Gregorian calendar.
std::string format_utc_time(std::int64_t unix_seconds);

// The last component as text (bytes that are not UTF-8 replaced); trailing
// separators do not count; empty for a root or a path ending in "..".
std::string path_file_name(const std::filesystem::path& path);

// The four texts trimmed of white space; dev and the output folder unchanged.
SetupForm trim_setup_form(SetupForm form);

// Removes every entry equal to the text, byte for byte; the others keep their order.
void remove_text_from_list(std::vector<std::string>& list, std::string_view text);

}  // namespace tuq::app
