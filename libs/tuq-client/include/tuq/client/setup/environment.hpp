#pragma once

// The process environment as the client reads it, through one function that
// tests replace, and the service settings it supplies when there is no
// configuration yet.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/setup/update_channel.hpp"

namespace tuq::client {

// The raw bytes of an environment variable, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// getenv, read at each call.
const Environment& process_environment();

inline constexpr std::string_view env_config = "TUQ_CONFIG";
inline constexpr std::string_view env_service_url = "TUQ_SERVICE_URL";
inline constexpr std::string_view env_registry_fingerprint = "TUQ_REGISTRY_FINGERPRINT";
inline constexpr std::string_view env_dev = "TUQ_DEV";

// The service a personal account is made against when there is no configuration.
struct ServiceDefaults {
  std::string service_url;
  std::string registry_fingerprint;  // kept as given; checked when the service is checked
  bool dev = false;
  friend bool operator==(const ServiceDefaults&, const ServiceDefaults&) = default;
};

// The maker's service, built into the program.
inline constexpr std::string_view builtin_service_url = "https://service.quillora.com:8443";
inline constexpr std::string_view builtin_registry_fingerprint =
    "5be0c5f3d8a0a9c2b0d6e5a0b76f2b3c8e4a8c6a6c7e1f1d0e2f4b9a1c3d5e7f";

// TUQ_SERVICE_URL and TUQ_REGISTRY_FINGERPRINT when both are set, UTF-8 and
// not blank (trimmed; TUQ_DEV exactly "1" turns on development mode);
// otherwise the built-in service, without development mode.
ServiceDefaults service_defaults_from_env(const Environment& env = process_environment());

// Settings of the build (update_channel.hpp): the endpoint and the pinned
// release-signing key fingerprint.
inline constexpr std::string_view builtin_update_url = update_channel_url;
inline constexpr std::string_view builtin_release_fingerprint = update_channel_fingerprint;

}  // namespace tuq::client
