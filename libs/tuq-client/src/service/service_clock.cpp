/*
 * Compares the service's clock with this computer's and reports a Clock error once they are too
 * far apart. A refused request is judged by the date in its own reply, so it needs no second
 * request; service_time_now makes a request just to get a date. When the service's time is
 * unknown, no error is reported.
 */
#include "tuq/client/service/service_clock.hpp"

namespace tuq::client {

namespace {
constexpr std::uint16_t status_unauthorized = 401;
}  // namespace

std::optional<std::int64_t> service_time_now(const protocol::HttpClient& http, std::string_view service_url) {
  // Any answer carries the service's clock, a refusal too.
  protocol::ServiceRequest request;
  request.path = "/v1/service";
  auto reply = protocol::send_service_request(http, service_url, request);
  if (!reply) return std::nullopt;
  return reply->date;
}

std::optional<ClientError> clock_off_by(std::optional<std::int64_t> service_now, std::int64_t local_now) {
  if (!service_now) return std::nullopt;
  std::int64_t ahead = 0;
  // The difference of two extreme times may not fit in 64 bits; it is then treated like an unknown
  // time.
  if (__builtin_sub_overflow(*service_now, local_now, &ahead)) return std::nullopt;
  // A gap of exactly clock_off_seconds already counts, whichever clock is ahead.
  if (ahead > -clock_off_seconds && ahead < clock_off_seconds) return std::nullopt;
  return ClientError::Clock{.service_ahead_seconds = ahead, .then = ClientError::AfterClock::sign_in_again};
}

std::optional<ClientError> token_refused_for_the_clock(const protocol::HttpClient& http,
                                                       const protocol::HttpReply& reply) {
  if (reply.status != status_unauthorized) return std::nullopt;
  return clock_off_by(reply.date, http.unix_now());
}

}  // namespace tuq::client
