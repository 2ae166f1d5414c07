#pragma once

// The organisation recipient's open. The file is verified, checked to be for
// this organisation, unexpired and managed by this service before anybody
// signs in; then a fresh company sign-in bound to this open's one-time release
// key proves the user, the service releases its share and the organisation's
// key agent the other, and the file is decrypted into the output folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "tuq/client/client_error.hpp"
#include "tuq/client/open/checked_artifact.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/open/open_stage.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/protocol/http_client.hpp"

namespace tuq::client {

// Runs the company sign-in with the nonce it is given, to its end, and gives
// the provider's ID token. Called once per open.
using ReleaseSignIn = std::move_only_function<std::expected<std::string, ClientError>(std::string nonce)>;

std::expected<OpenedFile, ClientError> open_org_file(const ClientConfig& config, const protocol::HttpClient& http,
                                                     const std::filesystem::path& path,
                                                     const CheckedArtifactId& checked_id, const OpenTarget& target,
                                                     ReleaseSignIn sign_in, const ProgressReporter& progress);

}  // namespace tuq::client
