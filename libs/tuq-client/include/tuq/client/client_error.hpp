#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "tuq/client/service_error.hpp"
#include "tuq/json/error.hpp"

namespace tuq::client {

// The service sends these exact texts as the detail of its error body; the
// client recognises them byte for byte, so each is written once, here.
inline constexpr std::string_view keys_on_another_device_text =
    "this account already has keys on another device: restore your backup, or reset your keys";
// The service's refusal of the password that goes with an e-mailed code; the
// code is used up with it.
inline constexpr std::string_view wrong_password_text = "wrong e-mail or password";
inline constexpr std::string_view support_contact_address = "help@quillora.com";
inline constexpr std::string_view suspended_text =
    "your TUQ account is suspended; write to help@quillora.com if you think this is a mistake";

// The error kinds, in the order the interface layer picks its error kind by.
enum class ClientErrorKind : std::uint8_t {
  Config,
  Io,
  Artifact,
  WrongRecipient,
  Expired,
  Denied,
  Unavailable,
  Login,
  NotLoggedIn,
  AlreadyExists,
  ServiceMessage,
  KeysOnAnotherDevice,
  Suspended,
  Cancelled,
  NotConfirmed,
  ViewOnlyUnsupported,
  Other,
  SignedOut,
  WrongPassword,
  Keychain,
  Clock,
  FileChanged,
  NotTheService,
  Backup,
};

// Why the service no longer takes this computer's signed requests.
enum class SignedOutReason : std::uint8_t {
  // The account's keys were reset on another computer: this device's key is
  // no longer one of the account's active keys.
  keys_replaced,
  // The service has no record of the account any more.
  account_unknown,
};

// What a file's addressee, or this computer's own account, is: a company's
// organisation or a person's own account.
enum class AddresseeKind : bool { organization, person };
// "organization" or "person", as the window reads it.
constexpr std::string_view addressee_kind_name(AddresseeKind kind) noexcept {
  return kind == AddresseeKind::person ? "person" : "organization";
}

inline constexpr std::string_view device_key_not_active_message =
    "this device's key is no longer active for your account (keys were reset on another device): restore your "
    "backup or reset your keys";
inline constexpr std::string_view account_unknown_text =
    "the service no longer knows this computer's account: sign in again, or set up a new account";
// A keychain that cannot keep a secret is told by what the person can do
// about it; the store's own text (a D-Bus path, often) helps nobody there.
inline constexpr std::string_view keychain_failed_text =
    "Your keyring is locked or missing: unlock it, or set one up, and try again";

// The one error of every client operation. Errors of the layers below arrive
// here as text (or, for I/O, as the system's error), never nested.
class ClientError {
 public:
  struct Config {
    std::string message;
  };
  struct Io {
    std::error_code code;
    std::string text;  // what the user reads: the system's description unless the caller had a better one
    // The file or folder the failure happened at, when the caller knows it:
    // the window says in a sentence of its own what happened there.
    std::filesystem::path where = {};
  };
  struct Artifact {
    std::string message;
    // The signature held and the file is the sender's, but the folder archive
    // packed into it is damaged: the window tells that apart from a file that
    // can't be trusted.
    bool damaged_folder = false;
    // The file ends before its last byte (an empty file, a download that
    // stopped): nothing says it was changed, and asking for it again mends it.
    bool incomplete = false;
    // The file is this account's and its signature held, but it was sealed
    // to the keys the account had before they were reset: the sender, as the
    // signature named them, is who can send it again. Empty otherwise.
    std::string sent_before_reset_by = {};
  };
  struct WrongRecipient {
    std::string addressed_to;
    std::string ours;
    // What the addressee is, with a person's e-mail address or an
    // organisation's name when the registry says (else empty), and what this
    // computer's own account is: a person is told what the file is for, never
    // an account id.
    AddresseeKind addressed_kind = AddresseeKind::organization;
    std::string addressed_name = {};
    AddresseeKind our_kind = AddresseeKind::organization;
  };
  struct Expired {};
  struct Denied {
    ErrorCode code;
  };
  struct Unavailable {
    std::string message;
    // The server that did not answer, when it is not the TUQ service (an
    // organisation's key agent): an administrator must know which to look at.
    std::string server = {};
    // Its host as the request URL names it ("tuq.example.com:8443"); empty
    // when no request was made.
    std::string host = {};
    // The server answered, saying it can't serve now (an HTTP 5xx status or
    // the service's own "unavailable"), rather than not answering at all.
    bool answered = false;
  };
  struct Login {
    std::string message;
  };
  struct NotLoggedIn {};
  struct AlreadyExists {
    std::filesystem::path path;
  };
  struct ServiceMessage {
    std::string message;
  };
  struct KeysOnAnotherDevice {};
  struct Suspended {};
  struct Cancelled {};
  struct NotConfirmed {};
  struct ViewOnlyUnsupported {};
  struct Other {
    std::string message;
  };
  // This computer is no longer signed in to its personal account.
  struct SignedOut {
    SignedOutReason reason;
  };
  // The service refused the account's password (`wrong_password_text`).
  struct WrongPassword {};
  // The system keychain could not be reached, or did not keep what was
  // written to it. `detail` is the store's own description, for the log.
  struct Keychain {
    std::string detail;
  };
  // A record of the service, or a sign-in's token, lay outside its time
  // window by this computer's clock: the service's clock is this many seconds
  // ahead of it (behind when negative). What to do once the clock is set: the
  // same again, or, for a token, a new sign-in.
  enum class AfterClock : std::uint8_t { try_again, sign_in_again };
  struct Clock {
    std::int64_t service_ahead_seconds;
    AfterClock then = AfterClock::try_again;
  };
  // The file at the path is a valid one, but not the one the person was shown
  // and agreed to open: it was replaced after it was checked. Nothing says it
  // was tampered with; checking it again shows what it is now.
  struct FileChanged {};
  // Something between this computer and the service answered in its place
  // (a network's sign-in page, a proxy): `message` says what came back.
  struct NotTheService {
    std::string message;
    std::string host = {};
    // The server it stood in for, when it is not the TUQ service (an
    // organisation's key agent), as `Unavailable` names it.
    std::string server = {};
  };
  // A key backup that this computer could not use: a wrong recovery password
  // or not a backup, a damaged one, another account's. Checked here: no
  // service was asked.
  struct Backup {
    std::string message;
  };

  // Alternatives in the order of ClientErrorKind.
  using Value = std::variant<Config, Io, Artifact, WrongRecipient, Expired, Denied, Unavailable, Login, NotLoggedIn,
                             AlreadyExists, ServiceMessage, KeysOnAnotherDevice, Suspended, Cancelled, NotConfirmed,
                             ViewOnlyUnsupported, Other, SignedOut, WrongPassword, Keychain, Clock, FileChanged,
                             NotTheService, Backup>;

  template <typename Alternative>
    requires std::is_constructible_v<Value, Alternative&&>
  ClientError(Alternative&& value)  // every alternative is a ClientError
      : value_(std::forward<Alternative>(value)) {}

  static ClientError config(std::string message) { return Config{std::move(message)}; }
  static ClientError io(std::error_code code) { return Io{.code = code, .text = code.message(), .where = {}}; }
  static ClientError io(std::error_code code, std::string text) {
    return Io{.code = code, .text = std::move(text), .where = {}};
  }
  static ClientError io_at(std::error_code code, std::string text, std::filesystem::path where) {
    return Io{.code = code, .text = std::move(text), .where = std::move(where)};
  }
  static ClientError artifact(std::string message) { return Artifact{.message = std::move(message)}; }
  static ClientError unavailable(std::string message) { return Unavailable{.message = std::move(message)}; }
  static ClientError login(std::string message) { return Login{std::move(message)}; }
  static ClientError already_exists(std::filesystem::path path) { return AlreadyExists{std::move(path)}; }
  static ClientError service_message(std::string message) { return ServiceMessage{std::move(message)}; }
  static ClientError other(std::string message) { return Other{std::move(message)}; }

  [[nodiscard]] ClientErrorKind kind() const noexcept { return static_cast<ClientErrorKind>(value_.index()); }
  [[nodiscard]] const Value& value() const noexcept { return value_; }
  template <typename Alternative>
  [[nodiscard]] const Alternative* get_if() const noexcept {
    return std::get_if<Alternative>(&value_);
  }

  // The text the user reads.
  [[nodiscard]] std::string message() const;

 private:
  Value value_;
};

// The Display text of a client error.
std::string fmt_client_error(const ClientError& error);

// The one conversion of a failed service request into a client error.
ClientError client_error_from_service(ProtocolError error);

// The same for a request to an organisation's key agent, naming it (`agent`,
// e.g. "the key agent of acme (https://agent.acme.example)") wherever the
// service's conversion would blame or leave out the server: "... unavailable:
// HTTP 503", "... unavailable: it reported itself unavailable", and the
// agent's own explanation or an unexpected reply after "<agent>: ".
ClientError client_error_from_key_agent(ProtocolError error, const std::string& agent);

// A request body that has no JSON form (a text in it is not UTF-8): `Other`
// "cannot write the request: <the writer's failure>"; nothing was sent.
ClientError request_not_written(const json::Error& error);

}  // namespace tuq::client
