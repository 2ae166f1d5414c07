#pragma once

#include <expected>
#include <filesystem>

#include "tuq/client/keys/key_ref.hpp"

namespace tuq::client::detail {

// Reads a signing secret key file; failures read "loading {path}: {reason}".
std::expected<LoadedSigningKey, ClientError> load_signing_key_file(const std::filesystem::path& path);

}  // namespace tuq::client::detail
