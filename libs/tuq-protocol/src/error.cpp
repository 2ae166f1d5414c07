/*
 * Builds protocol errors and turns them into text for a person. The factories here clean outside
 * text on the way in, removing credentials from URLs and encoding path ids, because message()
 * joins the stored pieces as they are. Details beyond the kind and text are set after construction
 * by the factory that has them.
 */
#include "tuq/protocol/error.hpp"

#include <limits>
#include <ostream>

#include "tuq/json/record.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::protocol {

std::string_view error_code_wire_name(ErrorCode code) noexcept { return json::spelling(code); }

// With an empty reason, message() falls back to the wording about https.
ProtocolError ProtocolError::insecure_url(std::string_view url, std::string_view reason) {
  ProtocolError result(Kind::InsecureUrl, redact_url_credentials(url));
  result.reason_ = std::string(reason);
  return result;
}

ProtocolError ProtocolError::invalid_url(std::string_view url) {
  return {Kind::InvalidUrl, redact_url_credentials(url)};
}

// The text stays empty, since message() asks the stored CryptoError for its words.
ProtocolError ProtocolError::crypto(crypto::CryptoError error) {
  ProtocolError result(Kind::Crypto, {});
  result.crypto_ = error;
  return result;
}

ProtocolError ProtocolError::invalid_path_id(std::string_view id) {
  // Shown encoded, so that a hostile id cannot add lines or markup to a message.
  return {Kind::InvalidPathId, encode_path_segment(id)};
}

// The offset is service time minus local time: 1000 against 400 gives 600, positive when the
// service is ahead.
ProtocolError ProtocolError::stale_record(std::int64_t service_now, std::int64_t now) {
  ProtocolError error(Kind::InvalidResponse, "registry record is stale");
  // On overflow the builtin leaves a wrapped value here, so it is replaced by the limit with the
  // right sign: the largest service_now against -1 gives the maximum.
  std::int64_t offset = 0;
  // Clocks this far apart are told as far apart as the type holds.
  if (__builtin_sub_overflow(service_now, now, &offset))
    offset = service_now > now ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  error.clock_offset_ = offset;
  return error;
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::InsecureUrl:
      if (!reason_.empty()) return "refusing URL " + text_ + " (" + reason_ + ")";
      return "refusing insecure URL " + text_ + " (https is required outside loopback dev mode)";
    case Kind::Network: return "network error: " + text_;
    // Built from the code alone; refusal_of uses Service instead when it passes on the reply's own
    // detail.
    case Kind::Denied: return "access denied: " + std::string(error_code_text(code_));
    case Kind::Service: return text_;
    case Kind::Status: return "unexpected HTTP status " + std::to_string(status_);
    case Kind::InvalidResponse: return "invalid response: " + text_;
    case Kind::Crypto: return crypto_ ? crypto_->message() : std::string();
    case Kind::InvalidPathId: return "invalid id for a request path: " + text_;
    case Kind::InvalidUrl: return "not a valid address: " + text_;
    case Kind::Cancelled: return "cancelled";
    case Kind::NotTheServer: return "the reply did not come from the server: " + text_;
  }
  // Reached only if kind_ holds a value that no case names.
  return text_;
}

// GoogleTest finds this by argument-dependent lookup and prints the kind as its number.
void PrintTo(const ProtocolError& error, std::ostream* out) {
  *out << "ProtocolError(" << static_cast<int>(error.kind()) << ", \"" << error.message() << "\")";
}

}  // namespace tuq::protocol
