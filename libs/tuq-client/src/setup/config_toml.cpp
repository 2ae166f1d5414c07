/*
 * Translates the client configuration to and from TOML. Reading parses the text into a table, then
 * TableReader walks it against a list of KeySpec rows that say which type a key needs, whether it
 * is required and how it is stored; the account table takes the same walk with its own list.
 * Required keys are checked after a table's walk, so its unknown keys and wrong types are reported
 * before its missing ones. Writing is a separate fixed sequence of lines, so a new key has to be
 * added to both the list and the writer.
 */
#include "tuq/client/setup/config_toml.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

// ---- messages ----

std::string backticked_list(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string_view line_of(std::string_view document, std::size_t line) {
  for (std::size_t n = 1; n < line; ++n) {
    const auto end = document.find('\n');
    if (end == std::string_view::npos) return {};
    document.remove_prefix(end + 1);
  }
  auto line_text = document.substr(0, document.find('\n'));
  // With Windows line endings the carriage return would otherwise end up in the error message.
  if (line_text.ends_with('\r')) line_text.remove_suffix(1);
  return line_text;
}

TomlError make_error(std::string_view document, std::string reason, std::optional<TomlError::Location> location) {
  TomlError error{.reason = std::move(reason), .location = location, .text = {}};
  if (!location) {
    error.text = error.reason;
    return error;
  }
  const std::string number = std::to_string(location->line);
  const std::string gutter(number.size(), ' ');
  // Column 0 has to be handled apart, as the unsigned subtraction would wrap round to a huge
  // indent.
  const std::size_t indent = location->column > 0 ? location->column - 1 : 0;
  error.text = "TOML parse error at line " + number + ", column " + std::to_string(location->column) + "\n";
  error.text += gutter + " |\n";
  error.text += number + " | " + std::string(line_of(document, location->line)) + "\n";
  error.text += gutter + " | " + std::string(indent, ' ') + "^\n";
  error.text += error.reason + "\n";
  return error;
}

std::optional<TomlError::Location> location_of(const toml::source_region& region) {
  if (region.begin.line == 0) return std::nullopt;
  return TomlError::Location{.line = region.begin.line, .column = region.begin.column};
}

// What an "invalid type" message says was found.
std::string found_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return "string \"" + s->get() + "\"";
  if (const auto* i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (const auto* f = node.as_floating_point()) {
    // The stream gives the short form: 1.50 is shown as 1.5 and 2.0 as 2.
    std::ostringstream out;
    out << f->get();
    return "floating point `" + out.str() + "`";
  }
  if (const auto* b = node.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (node.is_table()) return "map";
  if (node.is_array()) return "sequence";
  // What remains is a date, a time or both together, and all of them share this word.
  return "datetime";
}

// ---- the record's keys ----

enum class ValueKind { text, boolean, path, account };

// Where the values go. The account pointer is null during the walk over the root table and set
// only for the account table, so an account assigner must not be listed among the root keys.
struct Target {
  ClientConfig* config;
  AccountConfig* account;
};

// One accepted key. The assign function may rely on the node's type, because read checks it first.
// It is null for the account table, which read hands to read_account instead.
struct KeySpec {
  std::string_view name;
  ValueKind kind;
  bool required;
  void (*assign)(Target&, const toml::node&);
};

// as_string() returns null for a node of another type. The dereference holds only because these
// assigners are listed with a kind that has_kind accepts for strings alone.
template <auto Member>
void assign_text(Target& target, const toml::node& node) {
  target.config->*Member = node.as_string()->get();
}
template <auto Member>
void assign_account_text(Target& target, const toml::node& node) {
  target.account->*Member = node.as_string()->get();
}

// The order matters for messages: an unknown key's error lists the names in this order, and the
// first required key missing from it is the one reported. If service_url and org_id are both
// missing, the user hears about service_url.
constexpr std::array root_keys = {
    KeySpec{.name = "service_url",
            .kind = ValueKind::text,
            .required = true,
            .assign = assign_text<&ClientConfig::service_url>},
    KeySpec{.name = "registry_key",
            .kind = ValueKind::text,
            .required = true,
            .assign = assign_text<&ClientConfig::registry_key>},
    KeySpec{.name = "registry_public",
            .kind = ValueKind::text,
            .required = false,
            .assign = assign_text<&ClientConfig::registry_public>},
    KeySpec{.name = "org_id", .kind = ValueKind::text, .required = true, .assign = assign_text<&ClientConfig::org_id>},
    KeySpec{.name = "idp_issuer",
            .kind = ValueKind::text,
            .required = true,
            .assign = assign_text<&ClientConfig::idp_issuer>},
    KeySpec{.name = "idp_client_id",
            .kind = ValueKind::text,
            .required = true,
            .assign = assign_text<&ClientConfig::idp_client_id>},
    KeySpec{.name = "group_claim",
            .kind = ValueKind::text,
            .required = false,
            .assign = assign_text<&ClientConfig::group_claim>},
    KeySpec{.name = "dev",
            .kind = ValueKind::boolean,
            .required = false,
            .assign = [](Target& t, const toml::node& n) { t.config->dev = n.as_boolean()->get(); }},
    KeySpec{.name = "default_output_dir",
            .kind = ValueKind::path,
            .required = false,
            .assign =
                [](Target& t, const toml::node& n) {
                  t.config->default_output_dir = std::filesystem::path(n.as_string()->get());
                }},
    KeySpec{.name = "idp_client_secret",
            .kind = ValueKind::text,
            .required = false,
            .assign = [](Target& t, const toml::node& n) { t.config->idp_client_secret = n.as_string()->get(); }},
    KeySpec{.name = "account", .kind = ValueKind::account, .required = false, .assign = nullptr},
};

// The account table itself is optional, but once it is present each of these keys is required.
constexpr std::array account_keys = {
    KeySpec{.name = "email",
            .kind = ValueKind::text,
            .required = true,
            .assign = assign_account_text<&AccountConfig::email>},
    KeySpec{.name = "signing_key",
            .kind = ValueKind::text,
            .required = true,
            .assign = assign_account_text<&AccountConfig::signing_key>},
    KeySpec{.name = "kem_key",
            .kind = ValueKind::text,
            .required = true,
            .assign = assign_account_text<&AccountConfig::kem_key>},
};

// Copies the names out at compile time, in list order, so an error can show them as the accepted
// fields.
template <std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<KeySpec, N>& keys) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = keys[i].name;
  return names;
}
constexpr auto root_names = names_of(root_keys);
constexpr auto account_names = names_of(account_keys);

bool has_kind(const toml::node& node, ValueKind kind) {
  switch (kind) {
    case ValueKind::text:
    // A path is a string in TOML; its separate kind only changes the wording of a type error.
    case ValueKind::path: return node.is_string();
    case ValueKind::boolean: return node.is_boolean();
    case ValueKind::account: return node.is_table();
  }
  return false;
}

std::string_view wanted_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::text: return "a string";
    case ValueKind::boolean: return "a boolean";
    case ValueKind::path: return "path string";
    case ValueKind::account: return "struct AccountConfig";
  }
  return "a string";
}

// Keeps a view of the document so that errors can quote its lines. The text must outlive the
// reader.
class TableReader {
 public:
  explicit TableReader(std::string_view document) : document_(document) {}

  // Reads the keys of `table` (in ascending byte order, as the table holds
  // them) into `target`; `seen` marks which specs were present.
  template <std::size_t N>
  std::expected<void, TomlError> read(const toml::table& table, const std::array<KeySpec, N>& keys,
                                      const std::array<std::string_view, N>& names, Target& target,
                                      std::array<bool, N>& seen) {
    // The entries are views and pointers into the table, so the table must not change during the
    // walk.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
    // With several mistakes in one table, the name decides which is reported: of the unknown keys
    // "zeta" and "alpha", "alpha" comes first wherever it stands in the text.
    std::ranges::sort(entries, {}, &decltype(entries)::value_type::first);
    for (const auto& [name, node] : entries) {
      const auto spec = std::ranges::find(keys, name, &KeySpec::name);
      if (spec == keys.end()) {
        // The entry holds only the name and the value, so the key is looked up again for its own
        // position. An unknown field is marked at its key, a wrong type at its value.
        const auto key = table.find(name);
        return std::unexpected(
            make_error(document_, "unknown field `" + std::string(name) + "`, expected " + backticked_list(names),
                       location_of(key->first.source())));
      }
      if (!has_kind(*node, spec->kind))
        return std::unexpected(make_error(
            document_, "invalid type: " + found_text(*node) + ", expected " + std::string(wanted_text(spec->kind)),
            location_of(node->source())));
      // The position in the key list is also the position in seen, which is how require later
      // matches the two.
      seen[static_cast<std::size_t>(spec - keys.begin())] = true;
      if (spec->kind == ValueKind::account) {
        if (auto ok = read_account(*node->as_table(), target); !ok) return ok;
      } else {
        spec->assign(target, *node);
      }
    }
    return {};
  }

  // Call this after read, with the same keys and seen; before that, every required key would look
  // missing. The location is the caller's, since an absent key has none of its own.
  template <std::size_t N>
  std::expected<void, TomlError> require(const std::array<KeySpec, N>& keys, const std::array<bool, N>& seen,
                                         std::optional<TomlError::Location> location) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i].required && !seen[i])
        return std::unexpected(make_error(document_, "missing field `" + std::string(keys[i].name) + "`", location));
    return {};
  }

 private:
  std::expected<void, TomlError> read_account(const toml::table& table, Target& target) {
    // The account is filled in apart and moved over only when complete, so a failure never leaves
    // a partial account in the configuration.
    AccountConfig account;
    Target inner{.config = target.config, .account = &account};
    std::array<bool, account_keys.size()> seen{};
    if (auto ok = read(table, account_keys, account_names, inner, seen); !ok) return ok;
    // The error points at the account table, the nearest place there is for a key that isn't
    // written.
    if (auto ok = require(account_keys, seen, location_of(table.source())); !ok) return ok;
    target.config->account = std::move(account);
    return {};
  }

  std::string_view document_;
};

// Errors are told apart by their wording. If toml++ phrased this one differently, the user would
// see the library's own description instead.
std::string syntax_reason(const toml::parse_error& error) {
  const std::string_view description = error.description();
  // A key given twice, or a table opened twice, is the one syntax error the
  // user is told about in the record's own words.
  if (description.find("cannot redefine existing") != std::string_view::npos) return "duplicate key";
  return std::string(description);
}

// ---- writing ----

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Picks the simplest form that can hold the value. Plain text goes in double quotes as it is.
// C:\dir goes in single quotes, where TOML takes a backslash literally. A value that neither form
// can hold, such as one with a line break or with both kinds of quote, is escaped in double
// quotes.
std::string toml_string(std::string_view value) {
  const auto has = [&](auto predicate) { return std::ranges::any_of(value, predicate); };
  // Tab is the one control character that TOML allows unescaped in these strings.
  const auto control_but_tab = [](char c) { return c != '\t' && is_control(static_cast<unsigned char>(c)); };
  if (!has([&](char c) { return c == '"' || c == '\\' || control_but_tab(c); }))
    return "\"" + std::string(value) + "\"";
  if (!has([&](char c) { return c == '\'' || control_but_tab(c); })) return "'" + std::string(value) + "'";
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += '\t'; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (is_control(static_cast<unsigned char>(c))) {
          static constexpr char digits[] = "0123456789ABCDEF";
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u00";
          out += digits[byte >> 4];
          out += digits[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The value must already be valid TOML: strings come through toml_string, while the dev flag is
// passed as a bare word.
void line(std::string& out, std::string_view key, std::string_view rendered) {
  out += key;
  out += " = ";
  out += rendered;
  out += '\n';
}

}  // namespace

std::expected<ClientConfig, TomlError> read_client_config_toml(std::string_view text) {
  toml::table root;
  // toml++ reports a syntax error by throwing; it is turned into a returned error here, so callers
  // handle one kind of failure.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(make_error(text, syntax_reason(error), location_of(error.source())));
  }
  ClientConfig config;
  Target target{.config = &config, .account = nullptr};
  std::array<bool, root_keys.size()> seen{};
  TableReader reader(text);
  if (auto ok = reader.read(root, root_keys, root_names, target, seen); !ok)
    return std::unexpected(std::move(ok.error()));
  // A missing root key has no place in the text to point at, so its message carries no location.
  if (auto ok = reader.require(root_keys, seen, std::nullopt); !ok) return std::unexpected(std::move(ok.error()));
  return config;
}

std::expected<std::string, TomlError> write_client_config_toml(const ClientConfig& config) {
  // A POSIX path may hold almost any bytes, but a TOML file must be UTF-8. The test comes first,
  // so no partial text is built.
  if (config.default_output_dir && !json::is_valid_utf8(config.default_output_dir->native()))
    return std::unexpected(TomlError{.reason = "path contains invalid UTF-8 characters",
                                     .location = std::nullopt,
                                     .text = "path contains invalid UTF-8 characters"});
  std::string out;
  line(out, "service_url", toml_string(config.service_url));
  line(out, "registry_key", toml_string(config.registry_key));
  line(out, "registry_public", toml_string(config.registry_public));
  line(out, "org_id", toml_string(config.org_id));
  line(out, "idp_issuer", toml_string(config.idp_issuer));
  line(out, "idp_client_id", toml_string(config.idp_client_id));
  line(out, "group_claim", toml_string(config.group_claim));
  line(out, "dev", config.dev ? "true" : "false");
  // TOML has no null, so an unset option is left out altogether and reads back as unset.
  if (config.default_output_dir) line(out, "default_output_dir", toml_string(config.default_output_dir->native()));
  if (config.idp_client_secret) line(out, "idp_client_secret", toml_string(*config.idp_client_secret));
  if (config.account) {
    // The account table must stay last. Keys below a table header belong to that table, so a root
    // key written after it would be read as an account key and refused as unknown.
    out += "\n[account]\n";
    line(out, "email", toml_string(config.account->email));
    line(out, "signing_key", toml_string(config.account->signing_key));
    line(out, "kem_key", toml_string(config.account->kem_key));
  }
  return out;
}

}  // namespace tuq::client
