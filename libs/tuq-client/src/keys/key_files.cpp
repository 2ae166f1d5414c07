/*
 * Loads a signing secret key file through the core reader, passing on the key and its owner's
 * name, or a configuration error with the reason.
 */
#include "key_files.hpp"

#include "tuq/core/key_file.hpp"

namespace tuq::client::detail {

std::expected<LoadedSigningKey, ClientError> load_signing_key_file(const std::filesystem::path& path) {
  auto file = core::load_signing_secret_file(path);
  if (!file) return std::unexpected(ClientError::config("loading " + path.string() + ": " + file.error().message()));
  return LoadedSigningKey{.key = std::move(file->key), .owner = file->owner.text()};
}

}  // namespace tuq::client::detail
