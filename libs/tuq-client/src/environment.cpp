/*
 * Works out which service and update source the client uses, from environment variables or
 * built-in values. Variables are read through an `Environment` function, so callers can supply
 * another lookup than the process's own.
 */
#include "tuq/client/environment.hpp"

#include <cstdlib>

#include "text.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::client {
namespace {

// A value that counts: set, UTF-8 and not blank.
std::optional<std::string> usable_text(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || !json::is_valid_utf8(*value) || text::is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

const Environment& process_environment() {
  static const Environment env = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe): nothing here sets variables
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return env;
}

ServiceDefaults service_defaults_from_env(const Environment& env) {
  const auto url = usable_text(env, env_service_url);
  const auto fingerprint = usable_text(env, env_registry_fingerprint);
  // URL and fingerprint count only as a pair: with one missing or blank, both built-in values
  // apply and the development flag stays off, whatever its variable says.
  if (!url || !fingerprint)
    return {std::string(builtin_service_url), std::string(builtin_registry_fingerprint), false};
  const auto dev = env(env_dev);
  return {std::string(text::trim(*url)), std::string(text::trim(*fingerprint)), dev && *dev == "1"};
}

// Gives nothing for a malformed fingerprint or a refused URL. The fingerprint is lowercased, so
// "AB" and "ab" yield the same source.
std::optional<UpdateSource> make_update_source(std::string_view url, std::string_view fingerprint) {
  if (fingerprint.size() != 64 || !text::all_hex(fingerprint)) return std::nullopt;
  std::string lower(fingerprint);
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  // Development mode only for an http URL on a loopback host.
  auto checked = protocol::check_service_url(url, true);
  if (!checked) return std::nullopt;
  const bool dev = checked->scheme == "http";
  return UpdateSource{std::string(url), std::move(lower), dev};
}

std::optional<UpdateSource> update_source() {
  return make_update_source(builtin_update_url, builtin_release_fingerprint);
}

}  // namespace tuq::client
