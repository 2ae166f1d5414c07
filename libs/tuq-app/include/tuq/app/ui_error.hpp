#pragma once

// The one error value every command gives the interface: a kind the interface
// chooses its own wording and reaction by, the message the user may read, the
// service's reason for a refusal and the path of an output that already exists.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/json/record.hpp"

namespace tuq::app {

struct UiError {
  std::string kind = {};
  std::string message = {};
  std::optional<std::string> deny_reason = {};     // kind "denied" only: the service's error code name
  std::optional<std::filesystem::path> path = {};  // kind "output_exists" only
  std::uint8_t exit_code = 2;
  // Kinds "unavailable" and "not_the_service" only, and left out of the JSON otherwise: which server
  // did not answer ("service", or "key_agent" where the open asked an
  // organisation's key agent) and its host as the request named it.
  std::optional<std::string> server = {};
  std::optional<std::string> host = {};
  // Kind "io" only, and left out of the JSON otherwise: what happened, where
  // the window has words of its own for it ("no_space", "read_only", "gone",
  // "name_too_long", "unsafe_folder"), and the file or folder it happened
  // at, when known. Kind "not_shown" (nothing on this computer showed a
  // file in its folder) names that file as the place too.
  std::optional<std::string> io = {};
  std::optional<std::filesystem::path> place = {};
  // Kind "unavailable" only: whether the server answered that it can't serve
  // now, rather than not answering at all.
  std::optional<bool> answered = {};
  // Kind "rejected" only: what was refused, in the refusal's own words
  // without the kind's prefix; and "folder" where the file is the sender's
  // but the folder packed into it is damaged, "earlier_keys" where it was
  // sent to this account's keys before they were reset, "incomplete" where the file
  // ends too soon (a download that did not finish).
  std::optional<std::string> reason = {};
  std::optional<std::string> damaged = {};
  // Kind "not_recipient" only: the organisation or account the file is
  // addressed to, and this computer's own; what the addressee is ("person" or
  // "organization") with a person's e-mail address or an organisation's name
  // when the registry says.
  std::optional<std::string> addressed_to = {};
  std::optional<std::string> ours = {};
  std::optional<std::string> addressed_kind = {};
  std::optional<std::string> addressed_name = {};
  // Kind "invalid" of completing an organisation's registration only: "dns"
  // where the service refused the proof over the domain's DNS record.
  std::optional<std::string> proof = {};
  // Kind "rejected" with damaged "earlier_keys" only: the sender, as the
  // file's signature named them, of a file sent to this account's keys
  // before they were reset.
  std::optional<std::string> sender = {};
  // The page chooses its words by these fields and the kind, never by the
  // message's English: the message is for logs and for what has no words of
  // the window's own.
  friend bool operator==(const UiError&, const UiError&) = default;
};

// Every operation of the application layer gives this error.
template <class T>
using AppResult = std::expected<T, UiError>;

// By the client error's variant: its kind, its own text, and the exit code of
// the kind (1 for refusals about the file or the account, 3 for an
// unavailable service, 2 otherwise).
UiError to_ui_error(client::ClientError error);
// Kind "other", exit code 2: a refusal in the caller's own words.
UiError make_other_error(std::string message);
// Kind "not_configured", "TUQ is not set up yet", exit code 2.
UiError not_configured_error();

// A client result as a command's result, its error turned into the UI's.
template <class T>
AppResult<T> from_client(std::expected<T, client::ClientError> result) {
  if (!result) return std::unexpected(to_ui_error(std::move(result.error())));
  return std::move(*result);
}
inline AppResult<void> from_client(std::expected<void, client::ClientError> result) {
  if (!result) return std::unexpected(to_ui_error(std::move(result.error())));
  return {};
}

json::RecordDescriptor<UiError> describe(json::Tag<UiError>);

}  // namespace tuq::app
