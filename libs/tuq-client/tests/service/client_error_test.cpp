/*
 * Pins the kind and the exact user-facing text of client errors. The first tests build ClientError
 * values directly and format them; the later ones start from a ProtocolError, pass it through
 * client_error_from_service or client_error_from_key_agent, and compare what comes out. The
 * service conversion gives a few known sentences kinds of their own, while the key agent
 * conversion works the agent's name into texts that would otherwise speak of the service. Most
 * tests are tables walked by a loop, so a changed wording or a new failure is a matter of one row.
 */
#include <gtest/gtest.h>

#include <string>

#include "tuq/client/client_error.hpp"

namespace tuq::client {
namespace {

TEST(ClientError, EveryVariantHasItsKindAndText) {
  struct Case {
    ClientError error;
    ClientErrorKind kind;
    std::string text;
  };
  // Rows stand in the numeric order of ClientErrorKind, because the loop compares each kind's
  // number with its row index: Config is 0 and Other is 16. A kind added in the middle of the
  // enumeration needs its row at the same place. Some variants put a fixed phrase before their
  // detail, such as "configuration error: ", while io, service_message and other show the detail
  // alone. The Io text is the system's own wording for the error code.
  const Case cases[] = {
      {ClientError::config("bad url"), ClientErrorKind::Config, "configuration error: bad url"},
      {ClientError::io(std::make_error_code(std::errc::no_such_file_or_directory)), ClientErrorKind::Io,
       "No such file or directory"},
      {ClientError::artifact("bad header"), ClientErrorKind::Artifact, "artifact rejected: bad header"},
      {ClientError::WrongRecipient{"acme", "globex"}, ClientErrorKind::WrongRecipient,
       "this artifact is addressed to acme, not to your organization (globex)"},
      {ClientError::Expired{}, ClientErrorKind::Expired, "artifact expired"},
      {ClientError::Denied{ErrorCode::already_opened}, ClientErrorKind::Denied,
       "access denied: already opened (this file can be opened once)"},
      {ClientError::unavailable("HTTP 503"), ClientErrorKind::Unavailable, "TUQ service unavailable: HTTP 503"},
      {ClientError::login("state mismatch"), ClientErrorKind::Login, "login failed: state mismatch"},
      {ClientError::NotLoggedIn{}, ClientErrorKind::NotLoggedIn, "not logged in (run `tuq login`)"},
      {ClientError::already_exists("/home/u/TUQ/report.pdf"), ClientErrorKind::AlreadyExists,
       "/home/u/TUQ/report.pdf already exists (use --overwrite or choose another directory)"},
      {ClientError::service_message("that code has expired"), ClientErrorKind::ServiceMessage, "that code has expired"},
      {ClientError::KeysOnAnotherDevice{}, ClientErrorKind::KeysOnAnotherDevice,
       "this account already has keys on another device: restore your backup, or reset your keys"},
      {ClientError::Suspended{}, ClientErrorKind::Suspended,
       "your TUQ account is suspended; write to help@quillora.com if you think this is a mistake"},
      {ClientError::Cancelled{}, ClientErrorKind::Cancelled, "cancelled"},
      {ClientError::NotConfirmed{}, ClientErrorKind::NotConfirmed, "not confirmed: confirm it's you to continue"},
      {ClientError::ViewOnlyUnsupported{}, ClientErrorKind::ViewOnlyUnsupported,
       "view-only files can't be shown on this computer: it can't block screenshots. Open the file on a Mac or a "
       "Windows computer"},
      {ClientError::other("invalid encryption key in registry record"), ClientErrorKind::Other,
       "invalid encryption key in registry record"},
  };
  // The loop checks only the rows that are present, so a last row that went missing would pass
  // unnoticed without this count.
  ASSERT_EQ(std::size(cases), 17u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Ties the enumeration's numbering to the table, so moving an enumerator fails here even if
    // its text is unchanged.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.text;
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(fmt_client_error(c.error), c.text);
  }
}

// A file for someone else names what it was sent to, a person's account or
// an organisation, by the kind of this computer's own account.
TEST(ClientError, AWrongRecipientSaysWhatTheFileWasSentTo) {
  struct Case {
    ClientError error;
    ClientErrorKind kind;
    std::string text;
  };
  // The wording follows the kinds of both sides. A person is shown by addressed_name, never by the
  // account id in addressed_to, and without a name the text falls back to "another person's
  // account". An organization is shown by its id with the name in brackets. The first row leaves
  // our_kind unset and is worded as for an organization. With no addressee kind at all, as in the
  // table above, the text is the general "this artifact is addressed to".
  const Case cases[] = {
      {ClientError::WrongRecipient{.addressed_to = "u.0123456789abcdef",
                                   .ours = "globex",
                                   .addressed_kind = AddresseeKind::person,
                                   .addressed_name = "ben@example.net"},
       ClientErrorKind::WrongRecipient,
       "this file was sent to a person's own Quillora account (ben@example.net), not to your organization (globex)"},
      {ClientError::WrongRecipient{.addressed_to = "acme",
                                   .ours = "ben@example.net",
                                   .addressed_kind = AddresseeKind::organization,
                                   .addressed_name = "Acme Corp",
                                   .our_kind = AddresseeKind::person},
       ClientErrorKind::WrongRecipient,
       "this file was sent to the organization acme (Acme Corp), not to your own account (ben@example.net)"},
      {ClientError::WrongRecipient{.addressed_to = "u.0123456789abcdef",
                                   .ours = "ana@example.org",
                                   .addressed_kind = AddresseeKind::person,
                                   .our_kind = AddresseeKind::person},
       ClientErrorKind::WrongRecipient,
       "this file was sent to another person's account, not to yours (ana@example.org)"},
  };
  for (const Case& c : cases) {
    // The kind is WrongRecipient in all three rows; the addressee fields change only the text.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(fmt_client_error(c.error), c.text);
  }
}

TEST(ClientError, SuspensionTextMatchesWhatTheServiceSends) {
  // The service holds the same sentence; both sides must agree on its length too.
  EXPECT_EQ(suspended_text.size(), 88u);
}

TEST(ClientErrorFromService, OneRowPerProtocolFailure) {
  struct Case {
    // Labels a failing row, since many rows share a kind and some texts differ by a single
    // character.
    const char* name;
    ProtocolError error;
    ClientErrorKind kind;
    std::string text;
  };
  // A transport failure, the code unavailable and the statuses 500 and 503 become Unavailable,
  // while 404 and 499 become Other, so the pair 499 and 500 marks the boundary. Other refusal
  // codes stay Denied. Known sentences are matched exactly: a capital letter, an added full stop
  // or a leading space leaves them a ServiceMessage. Other details are shown as sent, except that
  // the direction mark U+202E and the zero-width U+200B are removed; the remaining letters keep
  // their stored order, so the backwards words stay backwards.
  const Case cases[] = {
      {"insecure URL", ProtocolError::insecure_url("http://tuq.example"), ClientErrorKind::Config,
       "configuration error: insecure URL http://tuq.example"},
      {"URL with a query", ProtocolError::insecure_url("https://tuq.example/?a", "a service URL must not hold a query"),
       ClientErrorKind::Config,
       "configuration error: refusing URL https://tuq.example/?a (a service URL must not hold a query)"},
      {"mistyped URL", ProtocolError::invalid_url("https://tuq example"), ClientErrorKind::Config,
       "configuration error: not a valid address: https://tuq example"},
      {"transport failure", ProtocolError::network("connection refused"), ClientErrorKind::Unavailable,
       "TUQ service unavailable: connection refused"},
      {"code unavailable", ProtocolError::denied(ErrorCode::unavailable), ClientErrorKind::Unavailable,
       "TUQ service unavailable: service reported unavailable"},
      {"code declined", ProtocolError::denied(ErrorCode::declined), ClientErrorKind::Denied,
       "access denied: the sender declined"},
      {"code view only", ProtocolError::denied(ErrorCode::view_only), ClientErrorKind::Denied,
       "access denied: this file is view-only; the sender hasn't allowed sharing"},
      {"keys on another device", ProtocolError::service(std::string(keys_on_another_device_text)),
       ClientErrorKind::KeysOnAnotherDevice, std::string(keys_on_another_device_text)},
      {"suspended", ProtocolError::service(std::string(suspended_text)), ClientErrorKind::Suspended,
       std::string(suspended_text)},
      {"recognised text in another case",
       ProtocolError::service(
           "This account already has keys on another device: restore your backup, or reset your keys"),
       ClientErrorKind::ServiceMessage,
       "This account already has keys on another device: restore your backup, or reset your keys"},
      {"recognised text with a full stop", ProtocolError::service(std::string(keys_on_another_device_text) + "."),
       ClientErrorKind::ServiceMessage, std::string(keys_on_another_device_text) + "."},
      {"recognised text with white space", ProtocolError::service(" " + std::string(suspended_text)),
       ClientErrorKind::ServiceMessage, " " + std::string(suspended_text)},
      {"other detail", ProtocolError::service("that e-mail address is taken"), ClientErrorKind::ServiceMessage,
       "that e-mail address is taken"},
      {"detail with bidi and zero-width characters",
       ProtocolError::service("that \u202e"
                              "nekat si sserdda \u200bliam-e"),
       ClientErrorKind::ServiceMessage, "that nekat si sserdda liam-e"},
      {"wrong password", ProtocolError::service(std::string(wrong_password_text)), ClientErrorKind::WrongPassword,
       std::string(wrong_password_text)},
      {"cancelled while waiting", ProtocolError::cancelled(), ClientErrorKind::Cancelled, "cancelled"},
      {"status 499", ProtocolError::status(499), ClientErrorKind::Other, "unexpected HTTP status 499"},
      {"status 500", ProtocolError::status(500), ClientErrorKind::Unavailable, "TUQ service unavailable: HTTP 500"},
      {"status 503", ProtocolError::status(503), ClientErrorKind::Unavailable, "TUQ service unavailable: HTTP 503"},
      {"status 404", ProtocolError::status(404), ClientErrorKind::Other, "unexpected HTTP status 404"},
      {"invalid response", ProtocolError::invalid_response("missing field `account`"), ClientErrorKind::Other,
       "invalid response: missing field `account`"},
      {"cryptography", ProtocolError::crypto(crypto::CryptoError::bad_signature()), ClientErrorKind::Other,
       "signature verification failed"},
      {"id unfit for a path", ProtocolError::invalid_path_id("../x"), ClientErrorKind::Other,
       ProtocolError::invalid_path_id("../x").message()},
  };
  for (const Case& c : cases) {
    ClientError converted = client_error_from_service(c.error);
    EXPECT_EQ(converted.kind(), c.kind) << c.name;
    // Checks message() on the converted error, where the first table went through
    // fmt_client_error.
    EXPECT_EQ(converted.message(), c.text) << c.name;
    // Only a server that answered says it is unavailable; the window words
    // the two differently.
    if (const auto* down = converted.get_if<ClientError::Unavailable>()) {
      // A refused connection is the Network kind, so answered must be false; a 503 or the code
      // unavailable came in a reply, so it must be true. Rows that convert to another kind give a
      // null pointer and skip this check.
      EXPECT_EQ(down->answered, c.error.kind() != ProtocolError::Kind::Network) << c.name;
    }
  }
  // A 502 is still a reply over HTTP, so the key agent conversion has to set answered just as the
  // service conversion does for its statuses.
  const ClientError agent_down =
      client_error_from_key_agent(ProtocolError::status(502), "the key agent of acme at https://agent.acme.example");
  const auto* down = agent_down.get_if<ClientError::Unavailable>();
  // The null test comes first, so a wrong variant is reported as a failure and never dereferenced.
  EXPECT_TRUE(down != nullptr && down->answered);
}

// The same failures of a request to an organisation's key agent name the agent
// wherever the service's conversion would name the service or no server.
TEST(ClientErrorFromKeyAgent, NamesTheAgent) {
  // The conversion uses this label word for word at the start of its texts, without adding an
  // article or a capital, so the caller chooses how the agent is named.
  const std::string agent = "key agent of acme at https://agent.acme.example";
  struct Case {
    const char* name;
    ProtocolError error;
    ClientErrorKind kind;
    std::string text;
  };
  // Unavailable texts put the label where the service's name would stand: "TUQ service
  // unavailable: HTTP 502" becomes the label followed by " unavailable: HTTP 502". ServiceMessage
  // and Other texts get the label and a colon in front of the detail. A refusal and an insecure
  // URL carry no label; the refusal's expected text is taken from the service conversion, so both
  // conversions have to word it alike.
  const Case cases[] = {
      {"transport failure", ProtocolError::network("connection refused"), ClientErrorKind::Unavailable,
       agent + " unavailable: connection refused"},
      {"code unavailable", ProtocolError::denied(ErrorCode::unavailable), ClientErrorKind::Unavailable,
       agent + " unavailable: it reported itself unavailable"},
      {"status 502", ProtocolError::status(502), ClientErrorKind::Unavailable, agent + " unavailable: HTTP 502"},
      {"status 404", ProtocolError::status(404), ClientErrorKind::Other, agent + ": unexpected HTTP status 404"},
      {"its explanation", ProtocolError::service("grant expired"), ClientErrorKind::ServiceMessage,
       agent + ": grant expired"},
      {"invalid response", ProtocolError::invalid_response("error decoding response body"), ClientErrorKind::Other,
       agent + ": invalid response: error decoding response body"},
      {"a share that does not open", ProtocolError::crypto(crypto::CryptoError::bad_signature()),
       ClientErrorKind::Other, agent + ": signature verification failed"},
      {"refused", ProtocolError::denied(ErrorCode::not_authorized), ClientErrorKind::Denied,
       client_error_from_service(ProtocolError::denied(ErrorCode::not_authorized)).message()},
      {"insecure URL", ProtocolError::insecure_url("http://agent.acme.example"), ClientErrorKind::Config,
       "configuration error: insecure URL http://agent.acme.example"},
  };
  for (const Case& c : cases) {
    // The kinds match those the service conversion gives for the same sort of failure, so code
    // that acts on the kind need not know which side was asked.
    ClientError converted = client_error_from_key_agent(c.error, agent);
    EXPECT_EQ(converted.kind(), c.kind) << c.name;
    EXPECT_EQ(converted.message(), c.text) << c.name;
  }
}

TEST(ClientErrorFromService, RefusalKeepsItsCodeForTheInterface) {
  ClientError converted = client_error_from_service(ProtocolError::denied(ErrorCode::already_opened));
  const auto* denied = converted.get_if<ClientError::Denied>();
  // Must stop the test here, because the next line reads through the pointer, which is null for
  // any variant other than Denied.
  ASSERT_NE(denied, nullptr);
  // Compares the wire name and not the message, whose text for this code is the longer "already
  // opened (this file can be opened once)". An interface can thus act on the code without parsing
  // words meant for people.
  EXPECT_EQ(error_code_wire_name(denied->code), "already_opened");
}

}  // namespace
}  // namespace tuq::client
