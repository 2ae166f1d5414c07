/*
 * Refuses every signing key file with a configuration error that names the path, without opening
 * it.
 */
#include "key_files.hpp"

namespace tuq::client::detail {

std::expected<LoadedSigningKey, ClientError> load_signing_key_file(const std::filesystem::path& path) {
  return std::unexpected(ClientError::config("loading " + path.string() + ": key files can't be read by this build"));
}

}  // namespace tuq::client::detail
