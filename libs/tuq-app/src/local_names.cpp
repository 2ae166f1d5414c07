/*
 * Keeps a JSON file of the names that opened artifacts were given, keyed by artifact id. A caller
 * loads the whole set once, looks names up in memory, and each put writes the full set back.
 */
#include "tuq/app/local_names.hpp"

#include "state_file.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::app {

namespace {

constexpr auto local_names = json::record<LocalNames>("struct LocalNames", json::UnknownKeys::skip,
                                                      json::defaulted_field<&LocalNames::names>("names"));

}  // namespace

json::RecordDescriptor<LocalNames> describe(json::Tag<LocalNames>) { return local_names; }

std::filesystem::path history_path(const std::filesystem::path& config) {
  return client::sibling_file(config, client::local_names_file_name);
}

json::Result<LocalNames> parse_local_names_json(std::string_view text) { return json::decode<LocalNames>(text); }

// Never reports failure: an unreadable file simply gives an empty set. A file that was read but
// can't be understood is set aside first, so the next put doesn't write over its contents.
LocalNames load_local_names(const std::filesystem::path& path) {
  auto text = state_file::read_text(path);
  if (!text) return LocalNames{};
  if (!json::is_valid_utf8(*text)) {
    state_file::set_damaged_file_aside(path, "not UTF-8 text");
    return LocalNames{};
  }
  auto parsed = parse_local_names_json(*text);
  if (!parsed) {
    state_file::set_damaged_file_aside(path, parsed.error().text());
    return LocalNames{};
  }
  return std::move(*parsed);
}

void put_local_name(LocalNames& names, const std::filesystem::path& path, std::string_view artifact_id,
                    std::string_view file_name) {
  // A name with no JSON form could not be stored: it is not kept at all.
  if (!json::is_valid_utf8(artifact_id) || !json::is_valid_utf8(file_name)) return;
  // Makes room before inserting, so the set doesn't grow past max_local_names. The entry dropped
  // is the first in the container's own order.
  if (names.names.size() >= max_local_names) names.names.erase(names.names.begin());
  names.names.insert_or_assign(std::string(artifact_id), std::string(file_name));
  // Saving is best effort: if encoding or writing fails, the name still holds in memory for this
  // run.
  if (const auto text = json::encode(names, json::Style::pretty)) (void)state_file::replace(path, *text);
}

std::optional<std::string> local_name_for(const LocalNames& names, std::string_view artifact_id) {
  const auto found = names.names.find(std::string(artifact_id));
  if (found == names.names.end()) return std::nullopt;
  return found->second;
}

}  // namespace tuq::app
