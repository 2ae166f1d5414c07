/*
 * Keeps the session in a file and hands it out only while it has more than session_expiry_margin
 * left to run. Loading deletes a file that is too large, unreadable, malformed or expired, and the
 * caller then sees no session, just as for a missing file. Saving replaces the file through an
 * atomic write. The token helpers decode a time claim straight from a token's payload.
 */
#include "tuq/client/service/session_file.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/files/atomic_file.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

void delete_quietly(const fs::path& path) noexcept {
  // A file that cannot be deleted is simply found stale again next time.
  ::unlink(path.c_str());
}

// At most `limit` + 1 bytes, so a file that grew after its size was read is
// still noticed as too large.
std::optional<std::string> read_capped(const fs::path& path, std::size_t limit) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  std::string text;
  char buffer[8192];
  // A file of exactly limit bytes gets one more read, meets the end and is returned; a longer one
  // leaves the loop and gives nullopt.
  while (text.size() <= limit) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

bool session_still_valid(std::int64_t exp, std::int64_t now) {
  // Beyond this point now + session_expiry_margin would overflow, so such a time counts as
  // expired.
  if (now > std::numeric_limits<std::int64_t>::max() - session_expiry_margin) return false;
  return exp > now + session_expiry_margin;
}

std::optional<Session> load_session(const fs::path& path, std::int64_t now) {
  struct stat info{};
  // A file that cannot be examined, a missing one included, is left alone.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The size test turns a large file away before any of it is read into memory.
  if (static_cast<std::uint64_t>(info.st_size) > max_session_file_size) {
    delete_quietly(path);
    return std::nullopt;
  }
  auto text = read_capped(path, max_session_file_size);
  if (!text) {
    delete_quietly(path);
    return std::nullopt;
  }
  auto session = parse_session_json(*text);
  if (!session || !session_still_valid(session->exp, now)) {
    delete_quietly(path);
    return std::nullopt;
  }
  return std::move(*session);
}

std::expected<Session, ClientError> require_session(const fs::path& path, std::int64_t now) {
  auto session = load_session(path, now);
  if (!session) return std::unexpected(ClientError(ClientError::NotLoggedIn{}));
  return std::move(*session);
}

// A session from another issuer is withheld but its file stays, unlike an expired one, which
// load_session deletes.
std::optional<Session> load_session_for_issuer(const fs::path& path, std::string_view issuer, std::int64_t now) {
  auto session = load_session(path, now);
  if (!session || session->issuer != issuer) return std::nullopt;
  return session;
}

std::expected<void, ClientError> save_session(const fs::path& path, const Session& session,
                                              crypto::RandomSource& random) {
  const auto text = write_session_json(session);
  if (!text) return std::unexpected(ClientError::other("cannot write the session: " + text.error().message()));
  auto written = write_file_atomically(path, crypto::as_bytes(*text), ReplaceExisting::yes, random);
  if (written) return {};
  // A failure in the write step is passed on as its message alone; a failure in another step keeps
  // its original error.
  if (written.error().step == AtomicWriteFailure::Step::write)
    return std::unexpected(ClientError::other(written.error().error.message()));
  return std::unexpected(std::move(written.error().error));
}

// True means a file was removed and false that there was none; both are success.
std::expected<bool, ClientError> remove_session_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  // errno is captured before the message is built, because building it could change errno.
  const std::error_code code(errno, std::system_category());
  return std::unexpected(ClientError::io(code, "removing " + path.string() + ": " + code.message()));
}

namespace {

// Takes the text between the first two dots: "aa.bb.cc" gives "bb". With a single dot the second
// find returns npos, and substr then takes everything after it.
std::optional<std::int64_t> id_token_time_claim(std::string_view id_token, std::string_view name) {
  const auto first_dot = id_token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto decoded = json::base64url_decode(payload);
  if (!decoded) return std::nullopt;
  const auto claims = json::parse_value(crypto::as_text(*decoded));
  if (!claims || claims->as_object() == nullptr) return std::nullopt;
  const json::Value* time = claims->find(name);
  // A time given as text or as a fraction counts as absent.
  if (time == nullptr || time->as_number() == nullptr || !time->as_number()->is_integer()) return std::nullopt;
  return time->as_number()->as_i64();
}

}  // namespace

std::optional<std::int64_t> id_token_expiry(std::string_view id_token) { return id_token_time_claim(id_token, "exp"); }

std::optional<std::int64_t> id_token_issued_at(std::string_view id_token) {
  return id_token_time_claim(id_token, "iat");
}

}  // namespace tuq::client
