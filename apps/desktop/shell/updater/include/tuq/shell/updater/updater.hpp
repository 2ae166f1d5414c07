#pragma once

// The shell's updater as the update commands see it: made for one endpoint,
// it checks what that endpoint offers, downloads the offered package and
// verifies it against its own built-in public key, and installs it. Its
// errors are texts for the user; the command adds its own prefix.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/shell/updater/error.hpp"

namespace tuq::shell::updater {

// What the update endpoint describes: the release's version as it wrote it,
// the download URL in the text form of the parsed URL, and the package's
// minisign signature.
struct UpdateDescription {
  std::string version;
  std::string download_url;
  std::string signature;
  friend bool operator==(const UpdateDescription&, const UpdateDescription&) = default;
};

// What an install that went through has to tell: where the previous
// version stayed, when it could not be removed, in the person's words.
struct InstallNotice {
  std::optional<std::string> left_behind;
  friend bool operator==(const InstallNotice&, const InstallNotice&) = default;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the endpoint offers no release newer than the running one.
  virtual UpdaterResult<std::optional<UpdateDescription>> check() = 0;
  // The package, after its signature verified. A download that grows beyond
  // `max_bytes` (the signed size) is aborted, and one of any other size than
  // that is a download that failed.
  virtual UpdaterResult<crypto::Bytes> download(const UpdateDescription& update, std::uint64_t max_bytes) = 0;
  // Verifies the package once more and puts it in place of the running
  // version; the program itself is restarted by the caller.
  virtual UpdaterResult<InstallNotice> install(const UpdateDescription& update, crypto::ByteView package) = 0;
};

// Makes an updater for one endpoint (the updater endpoint URL with its
// placeholders), or says why there can be none.
using MakeUpdater = std::function<UpdaterResult<std::unique_ptr<Updater>>(std::string_view endpoint)>;

// The URL as the URL parser reads it back, or the parser's text.
UpdaterResult<std::string> parsed_url_text(std::string_view url);

}  // namespace tuq::shell::updater
