#include "tuq/app/ui_error.hpp"

#include <array>
#include <type_traits>
#include <variant>

#include "tuq/app/path_text.hpp"
#include "tuq/protocol/not_set_up.hpp"

namespace tuq::app {

namespace {

struct KindRow {
  std::string_view kind;
  std::uint8_t exit_code;
};

// In the order of the client error's variants.
constexpr std::array<KindRow, 19> kind_rows{{
    {"config", 2},           {"io", 2},        {"rejected", 1},
    {"not_recipient", 1},    {"expired", 1},   {"denied", 1},
    {"unavailable", 3},      {"login", 2},     {"not_logged_in", 2},
    {"output_exists", 2},    {"invalid", 2},   {"account_exists", 2},
    {"suspended", 1},        {"cancelled", 2}, {"not_confirmed", 2},
    {"view_unsupported", 2}, {"other", 2},     {"signed_out", 2},
    {"wrong_password", 2},
}};
static_assert(kind_rows.size() == std::variant_size_v<client::ClientError::Value>);

// The keys come out in alphabetical order, as a sorted map would write them.
constexpr auto ui_error = json::record<UiError>(
    "struct UiError", json::UnknownKeys::refuse, json::optional_field<&UiError::deny_reason>("deny_reason"),
    json::field<&UiError::exit_code>("exit_code"),
    json::optional_field<&UiError::host>("host", json::Omit::when_absent), json::field<&UiError::kind>("kind"),
    json::field<&UiError::message>("message"), json::optional_field<&UiError::path, OptionalPath>("path"),
    json::optional_field<&UiError::server>("server", json::Omit::when_absent));

}  // namespace

json::RecordDescriptor<UiError> describe(json::Tag<UiError>) { return ui_error; }

UiError to_ui_error(client::ClientError error) {
  const KindRow& row = kind_rows[static_cast<std::size_t>(error.kind())];
  UiError out{std::string(row.kind), error.message(), std::nullopt, std::nullopt,
              row.exit_code,         std::nullopt,    std::nullopt};
  if (const auto* denied = error.get_if<client::ClientError::Denied>())
    out.deny_reason = std::string(client::error_code_wire_name(denied->code));
  if (const auto* exists = error.get_if<client::ClientError::AlreadyExists>()) out.path = exists->path;
  if (const auto* down = error.get_if<client::ClientError::Unavailable>()) {
    out.server = down->server.empty() ? "service" : "key_agent";
    if (!down->host.empty()) out.host = down->host;
  }
  return out;
}

UiError ui_error_for_code(std::error_code code) { return to_ui_error(client::ClientError::io(code)); }

UiError make_other_error(std::string message) { return UiError{"other", std::move(message), {}, {}, 2, {}, {}}; }

UiError not_configured_error() {
  protocol::NotSetUpError base = protocol::not_set_up_error();
  return UiError{std::move(base.kind),
                 std::move(base.message),
                 std::move(base.deny_reason),
                 base.path ? std::optional<std::filesystem::path>(*base.path) : std::nullopt,
                 base.exit_code,
                 {},
                 {}};
}

std::string serialize_ui_error(const UiError& error) {
  auto text = json::encode(error);
  if (!text) return text.error().message();
  return std::move(*text);
}

}  // namespace tuq::app
