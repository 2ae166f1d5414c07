/*
 * Loads and saves the client configuration as a TOML file. Both directions pass through
 * validate_config, so an invalid configuration is neither returned nor written. Saving goes
 * through an atomic write that can either replace an existing file or refuse to. A failure to read
 * or parse on loading becomes a config error that names the path.
 */
#include "tuq/client/setup/config_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/setup/config_toml.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// The error is the bare reason, since load_config adds the path and the advice to run init.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(std::error_code(errno, std::system_category()).message());
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The check waits for the whole text, because a multi-byte character may be split between two
  // reads.
  if (!json::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool entry_exists(const fs::path& path) {
  struct stat info{};
  // stat follows links, so a link whose target is missing counts as absent, as does a path that
  // cannot be examined.
  return ::stat(path.c_str(), &info) == 0;
}

ClientError exists_error(const fs::path& path) {
  return ClientError::config(path.string() + " exists (use --force to replace it)");
}

std::expected<void, ClientError> store(const ClientConfig& config, const fs::path& path, ReplaceExisting replace,
                                       crypto::RandomSource& random) {
  // Validation and conversion both come before the write, so a failure in either leaves the
  // existing file untouched.
  if (auto valid = validate_config(config); !valid) return valid;
  auto text = write_client_config_toml(config);
  if (!text) return std::unexpected(ClientError::other(text.error().text));
  auto written = write_file_atomically(path, crypto::as_bytes(*text), replace, random);
  if (written) return {};
  const AtomicWriteFailure& failure = written.error();
  // Without permission to replace, a file that appeared after the early test makes the rename step
  // fail with file_exists. That failure gets the same message as the early test; other failures
  // pass through unchanged.
  if (replace == ReplaceExisting::no && failure.step == AtomicWriteFailure::Step::rename) {
    const auto* io = failure.error.get_if<ClientError::Io>();
    if (io != nullptr && io->code == std::errc::file_exists) return std::unexpected(exists_error(path));
  }
  return std::unexpected(failure.error);
}

}  // namespace

std::expected<ClientConfig, ClientError> load_config(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text)
    return std::unexpected(
        ClientError::config("cannot read " + path.string() + " (" + text.error() + "); run `tuq init`"));
  auto config = read_client_config_toml(*text);
  if (!config) return std::unexpected(ClientError::config(path.string() + ": " + config.error().text));
  // The file may have been edited by hand since it was saved, so its values are checked again.
  if (auto valid = validate_config(*config); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

std::expected<void, ClientError> save_config(const ClientConfig& config, const fs::path& path,
                                             crypto::RandomSource& random) {
  return store(config, path, ReplaceExisting::yes, random);
}

std::expected<void, ClientError> write_config_unless_exists(const fs::path& path, const ClientConfig& config,
                                                            bool replace, crypto::RandomSource& random) {
  // The early test keeps the message ahead of any other check; the exclusive
  // move below is what makes the refusal hold against a file that appears meanwhile.
  if (!replace && entry_exists(path)) return std::unexpected(exists_error(path));
  return store(config, path, replace ? ReplaceExisting::yes : ReplaceExisting::no, random);
}

// The client secret is not carried over into these settings.
IdpSettings idp_settings(const ClientConfig& config) {
  return {.issuer = config.idp_issuer, .client_id = config.idp_client_id, .group_claim = config.group_claim};
}

}  // namespace tuq::client
