#pragma once

// The steps of opening a protected file, in the order an open goes through
// them. The open flows report each step they reach to a ProgressReporter; the
// application turns it into the interface's "open-progress" event.

#include <functional>
#include <string>
#include <variant>

namespace tuq::client {

namespace stage {
struct Verifying {
  friend bool operator==(const Verifying&, const Verifying&) = default;
};
// The label of the sender whose signature was verified.
struct SignatureValid {
  std::string sender;
  friend bool operator==(const SignatureValid&, const SignatureValid&) = default;
};
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
// Company setups only: the browser sign-in.
struct Authenticating {
  friend bool operator==(const Authenticating&, const Authenticating&) = default;
};
struct CheckingAuthorization {
  friend bool operator==(const CheckingAuthorization&, const CheckingAuthorization&) = default;
};
// Stands in for CheckingAuthorization while a personal sender's approval is
// pending; names the sender being waited for.
struct AwaitingApproval {
  std::string sender;
  friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
};
struct AccessApproved {
  friend bool operator==(const AccessApproved&, const AccessApproved&) = default;
};
struct Decrypting {
  friend bool operator==(const Decrypting&, const Decrypting&) = default;
};
}  // namespace stage

using OpenStage =
    std::variant<stage::Verifying, stage::SignatureValid, stage::Connecting, stage::Authenticating,
                 stage::CheckingAuthorization, stage::AwaitingApproval, stage::AccessApproved, stage::Decrypting>;

// Called synchronously, on the thread that runs the open, once per stage reached.
using ProgressReporter = std::function<void(const OpenStage&)>;

}  // namespace tuq::client
