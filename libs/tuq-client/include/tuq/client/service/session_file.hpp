#pragma once

// "session.json": the company user's sign-in, kept so that later commands and
// later starts send its ID token without signing in again. A file that is too
// large, unreadable, malformed or expired is deleted and counts as no session.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/service/session.hpp"
#include "tuq/crypto/random.hpp"

namespace tuq::client {

inline constexpr std::size_t max_session_file_size = 65536;
// A token with this many seconds or fewer left counts as expired: a request
// sent with it could arrive after it ran out.
inline constexpr std::int64_t session_expiry_margin = 15;

// Whether a session ending at `exp` is still usable at `now`.
bool session_still_valid(std::int64_t exp, std::int64_t now);

std::optional<Session> load_session(const std::filesystem::path& path, std::int64_t now);
// NotLoggedIn without a usable session.
std::expected<Session, ClientError> require_session(const std::filesystem::path& path, std::int64_t now);

// The session only when it was accepted for `issuer`, the configured identity
// provider: a session from before a new setup belongs to another provider and
// is never sent to the new service. Such a file is left alone.
std::optional<Session> load_session_for_issuer(const std::filesystem::path& path, std::string_view issuer,
                                               std::int64_t now);

// Replaces the file whole; the folder is made as needed.
std::expected<void, ClientError> save_session(const std::filesystem::path& path, const Session& session,
                                              crypto::RandomSource& random = crypto::system_random());

// True when a file was removed, false when there was none.
std::expected<bool, ClientError> remove_session_file(const std::filesystem::path& path);

// The "exp" claim of a compact JWT's payload, without checking anything else.
std::optional<std::int64_t> id_token_expiry(std::string_view id_token);
// Its "iat" claim, read the same way.
std::optional<std::int64_t> id_token_issued_at(std::string_view id_token);

}  // namespace tuq::client
