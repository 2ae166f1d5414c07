#pragma once

// Loading and storing "config.toml". A stored configuration is always valid,
// and the file on disk is only ever replaced whole (atomic_file.hpp).

#include <expected>
#include <filesystem>
#include <string>

#include "tuq/client/client_error.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/crypto/random.hpp"

namespace tuq::client {

// Read, parse, validate. The file is never changed, whatever the outcome.
std::expected<ClientConfig, ClientError> load_config(const std::filesystem::path& path);

// Validates, then replaces the file whole (folders made as needed).
std::expected<void, ClientError> save_config(const ClientConfig& config, const std::filesystem::path& path,
                                             crypto::RandomSource& random = crypto::system_random());

// Setup's store: with `replace` false an entry already at the path is refused
// with Config "{} exists (use --force to replace it)", also one that appears
// while the file is being written.
std::expected<void, ClientError> write_config_unless_exists(const std::filesystem::path& path,
                                                            const ClientConfig& config, bool replace,
                                                            crypto::RandomSource& random = crypto::system_random());

// What sign-in needs of a configuration.
struct IdpSettings {
  std::string issuer;
  std::string client_id;
  std::string group_claim;
  friend bool operator==(const IdpSettings&, const IdpSettings&) = default;
};

IdpSettings idp_settings(const ClientConfig& config);

}  // namespace tuq::client
