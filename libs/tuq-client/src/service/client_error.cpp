/*
 * Sorts failures of the service protocol and of a key agent into the alternatives of ClientError,
 * and gives a ClientError the text a person reads. client_error_from_service picks the alternative
 * by the error's kind, and client_error_from_key_agent runs through it and then puts the agent's
 * name where the service would be named. Kinds without an alternative of their own end as Other
 * with the protocol's message. The text is made when message() is called, by visiting the stored
 * value with DisplayText.
 */
#include "tuq/client/client_error.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "tuq/protocol/wire/text.hpp"

namespace tuq::client {
namespace {

// "2 minutes", "3 hours", "2 days": how far apart the clocks are, rounded,
// in the largest unit that still reads as a small number.
std::string clock_distance(std::int64_t seconds) {
  // Negated as unsigned, because the smallest signed value has no positive counterpart; -90
  // becomes 90.
  const std::uint64_t apart =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  const auto count = [](std::uint64_t amount, std::string_view unit) {
    return std::to_string(amount) + " " + std::string(unit) + (amount == 1 ? "" : "s");
  };
  // Rounds half up and never below one: 10 and 89 seconds give 1 minute, 90 seconds give 2.
  const std::uint64_t minutes = std::max<std::uint64_t>(1, apart / 60 + (apart % 60 >= 30 ? 1 : 0));
  // The limit applies to the rounded value: 5369 seconds read "89 minutes", while 5370 round to 90
  // and go on to hours, where they read "1 hour".
  if (minutes < 90) return count(minutes, "minute");
  const std::uint64_t hours = apart / 3600 + (apart % 3600 >= 1800 ? 1 : 0);
  // From 47 and a half hours on the count is in days, and the smallest result there is "2 days".
  if (hours < 48) return count(hours, "hour");
  return count(apart / 86400 + (apart % 86400 >= 43200 ? 1 : 0), "day");
}

// One overload per alternative keeps the text of each next to its type.
struct DisplayText {
  // std::visit needs an overload for each alternative, so a new one does not compile until its
  // text is added here.
  std::string operator()(const ClientError::Config& e) const { return "configuration error: " + e.message; }
  std::string operator()(const ClientError::Io& e) const { return e.text; }
  std::string operator()(const ClientError::Artifact& e) const { return "artifact rejected: " + e.message; }
  // Four cases, from our kind and the addressed kind. The two mixed ones add the addressee's name
  // when it is known; an empty name leaves out the brackets too.
  std::string operator()(const ClientError::WrongRecipient& e) const {
    const std::string named = e.addressed_name.empty() ? "" : " (" + e.addressed_name + ")";
    const bool to_person = e.addressed_kind == AddresseeKind::person;
    if (e.our_kind == AddresseeKind::person) {
      if (to_person) return "this file was sent to another person's account, not to yours (" + e.ours + ")";
      return "this file was sent to the organization " + e.addressed_to + named + ", not to your own account (" +
             e.ours + ")";
    }
    if (to_person)
      return "this file was sent to a person's own Quillora account" + named + ", not to your organization (" + e.ours +
             ")";
    return "this artifact is addressed to " + e.addressed_to + ", not to your organization (" + e.ours + ")";
  }
  std::string operator()(const ClientError::Expired&) const { return "artifact expired"; }
  std::string operator()(const ClientError::Denied& e) const {
    return "access denied: " + std::string(error_code_text(e.code));
  }
  std::string operator()(const ClientError::Unavailable& e) const {
    // An empty server means the service itself; client_error_from_key_agent fills in the agent's
    // name.
    return (e.server.empty() ? std::string("TUQ service") : e.server) + " unavailable: " + e.message;
  }
  std::string operator()(const ClientError::Login& e) const { return "login failed: " + e.message; }
  std::string operator()(const ClientError::NotLoggedIn&) const { return "not logged in (run `tuq login`)"; }
  std::string operator()(const ClientError::AlreadyExists& e) const {
    return e.path.string() + " already exists (use --overwrite or choose another directory)";
  }
  std::string operator()(const ClientError::ServiceMessage& e) const { return e.message; }
  std::string operator()(const ClientError::KeysOnAnotherDevice&) const {
    return std::string(keys_on_another_device_text);
  }
  std::string operator()(const ClientError::Suspended&) const { return std::string(suspended_text); }
  std::string operator()(const ClientError::Cancelled&) const { return "cancelled"; }
  std::string operator()(const ClientError::NotConfirmed&) const {
    return "not confirmed: confirm it's you to continue";
  }
  std::string operator()(const ClientError::ViewOnlyUnsupported&) const {
    return "view-only files can't be shown on this computer: it can't block screenshots. Open the file on a Mac or "
           "a Windows computer";
  }
  std::string operator()(const ClientError::Other& e) const { return e.message; }
  std::string operator()(const ClientError::SignedOut& e) const {
    return std::string(e.reason == SignedOutReason::keys_replaced ? device_key_not_active_message
                                                                  : account_unknown_text);
  }
  std::string operator()(const ClientError::WrongPassword&) const { return std::string(wrong_password_text); }
  std::string operator()(const ClientError::Keychain&) const { return std::string(keychain_failed_text); }
  // A positive offset means the service's clock is ahead, so this computer is behind: 7200 gives
  // "2 hours behind".
  std::string operator()(const ClientError::Clock& e) const {
    return "This computer's clock is " + clock_distance(e.service_ahead_seconds) +
           (e.service_ahead_seconds > 0 ? " behind" : " ahead of") +
           " the TUQ service. Set the date and time automatically, then " +
           (e.then == ClientError::AfterClock::sign_in_again ? "sign in again." : "try again.");
  }
  std::string operator()(const ClientError::FileChanged&) const {
    return "this file changed after it was checked: check it again";
  }
  std::string operator()(const ClientError::NotTheService& e) const {
    return "something between this computer and " + (e.server.empty() ? std::string("the TUQ service") : e.server) +
           " answered instead of it: " + e.message;
  }
  std::string operator()(const ClientError::Backup& e) const { return e.message; }
};

static_assert(suspended_text.find(support_contact_address) != std::string_view::npos,
              "the suspension text names the support address");

}  // namespace

std::string ClientError::message() const { return std::visit(DisplayText{}, value_); }

std::string fmt_client_error(const ClientError& error) { return error.message(); }

// A case that breaks out of the switch ends as Other at the bottom. `answered` is set where a
// reply did come, which tells a service in trouble from one that could not be reached.
ClientError client_error_from_service(ProtocolError error) {
  using Kind = ProtocolError::Kind;
  switch (error.kind()) {
    case Kind::InsecureUrl:
      if (!error.reason().empty()) return ClientError::config(error.message());
      return ClientError::config("insecure URL " + error.text());
    case Kind::InvalidUrl: return ClientError::config(error.message());
    case Kind::Network: return ClientError::Unavailable{.message = error.text(), .host = error.host()};
    case Kind::Denied:
      // This code says that the service cannot work now, not that access was refused, so it must
      // not read as "access denied".
      if (error.code() == ErrorCode::unavailable)
        return ClientError::Unavailable{
            .message = "service reported unavailable", .host = error.host(), .answered = true};
      return ClientError::Denied{error.code()};
    case Kind::Cancelled: return ClientError::Cancelled{};
    case Kind::Service:
      // These conditions are recognised by their exact wording. If a text differs from its
      // constant by one character, it falls through to a plain service message.
      if (error.text() == keys_on_another_device_text) return ClientError::KeysOnAnotherDevice{};
      if (error.text() == suspended_text) return ClientError::Suspended{};
      if (error.text() == wrong_password_text) return ClientError::WrongPassword{};
      // The service's own words, shown as a sentence of the window's.
      return ClientError::service_message(protocol::wire::without_hidden_characters(error.text()));
    case Kind::Status:
      // 503 becomes Unavailable with "HTTP 503"; 404 leaves the switch and becomes Other.
      if (error.http_status() >= 500)
        return ClientError::Unavailable{
            .message = "HTTP " + std::to_string(error.http_status()), .host = error.host(), .answered = true};
      break;
    case Kind::InvalidResponse:
      // With a clock offset at hand the person can be told what to put right; without one the
      // reply is just reported as invalid.
      if (const auto offset = error.clock_offset()) return ClientError::Clock{.service_ahead_seconds = *offset};
      break;
    case Kind::NotTheServer: return ClientError::NotTheService{.message = error.text(), .host = error.host()};
    case Kind::Crypto:
    case Kind::InvalidPathId: break;
  }
  return ClientError::other(error.message());
}

ClientError client_error_from_key_agent(ProtocolError error, const std::string& agent) {
  // Caught before the general conversion, whose text would say that the service reported itself
  // unavailable.
  if (error.kind() == ProtocolError::Kind::Denied && error.code() == ErrorCode::unavailable)
    return ClientError::Unavailable{
        .message = "it reported itself unavailable", .server = agent, .host = error.host(), .answered = true};
  // The error is moved from here, so the steps below work on the converted value alone.
  ClientError converted = client_error_from_service(std::move(error));
  // Rebuilt with the agent as server, keeping host and `answered`: for an agent called "office
  // agent", a status 502 reads "office agent unavailable: HTTP 502".
  if (const auto* unavailable = converted.get_if<ClientError::Unavailable>())
    return ClientError::Unavailable{
        .message = unavailable->message, .server = agent, .host = unavailable->host, .answered = unavailable->answered};
  if (const auto* foreign = converted.get_if<ClientError::NotTheService>())
    return ClientError::NotTheService{.message = foreign->message, .host = foreign->host, .server = agent};
  // This alternative has no field for a server, so the agent's name goes in front of the text.
  if (const auto* explained = converted.get_if<ClientError::ServiceMessage>())
    return ClientError::service_message(agent + ": " + explained->message);
  if (const auto* other = converted.get_if<ClientError::Other>())
    return ClientError::other(agent + ": " + other->message);
  // The rest, such as Cancelled, Denied or Clock, passes on without the agent's name.
  return converted;
}

ClientError request_not_written(const json::Error& error) {
  return ClientError::other("cannot write the request: " + error.message());
}

}  // namespace tuq::client
