/*
 * Looks up environment variables through a function the caller passes in, and picks the service
 * defaults from them or from the built-in values.
 */
#include "tuq/client/setup/environment.hpp"

#include <cstdlib>

#include "text.hpp"
#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"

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
    // getenv needs a terminating null, which a string_view does not promise, hence the copy.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());  // nothing here sets variables
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return env;
}

ServiceDefaults service_defaults_from_env(const Environment& env) {
  const auto url = usable_text(env, env_service_url);
  const auto fingerprint = usable_text(env, env_registry_fingerprint);
  // The address and the fingerprint count only as a pair. If just one is usable, both fall back to
  // the built-in values and dev stays off, so an address is never joined with another service's
  // fingerprint.
  if (!url || !fingerprint)
    return {.service_url = std::string(builtin_service_url),
            .registry_fingerprint = std::string(builtin_registry_fingerprint),
            .dev = false};
  // Only the exact value "1" turns development mode on; "true" does not.
  const auto dev = env(env_dev);
  return {.service_url = std::string(json::trim_white_space(*url)),
          .registry_fingerprint = std::string(json::trim_white_space(*fingerprint)),
          .dev = dev && *dev == "1"};
}

}  // namespace tuq::client
