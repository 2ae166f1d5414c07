#pragma once

// The error of every updater step: one text the user may read. The command
// that drives the updater shows it behind its own prefix. A refusal is a
// package, a signature or an answer that is not trusted; any other error is a
// step that could not be done (no network, a full disk). Either way nothing
// was installed.

#include <expected>
#include <string>

namespace tuq::shell::updater {

struct UpdaterError {
  std::string text;
  bool refused = false;
  // Something between this computer and the update server answered in its
  // place (a network's sign-in page, a proxy): the network is what to mend.
  bool not_the_server = false;
  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> fail(std::string text) {
  return std::unexpected(UpdaterError{.text = std::move(text)});
}
inline std::unexpected<UpdaterError> refuse(std::string text) {
  return std::unexpected(UpdaterError{.text = std::move(text), .refused = true});
}
inline std::unexpected<UpdaterError> not_the_server(std::string text) {
  return std::unexpected(UpdaterError{.text = std::move(text), .refused = false, .not_the_server = true});
}

}  // namespace tuq::shell::updater
