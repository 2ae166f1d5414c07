#pragma once

// The error of every updater step: one text the user may read. The command
// that drives the updater shows it behind its own prefix.

#include <expected>
#include <string>

namespace tuq::shell::updater {

struct UpdaterError {
  std::string text;
  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> fail(std::string text) { return std::unexpected(UpdaterError{std::move(text)}); }

}  // namespace tuq::shell::updater
