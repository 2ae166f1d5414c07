// Reply readers of personal accounts: the account, its holder's name, e-mailed
// codes, approval requests and share state (fuzz/wire_fuzz.hpp).

#include "tuq/protocol/wire/decode.hpp"
#include "wire_fuzz.hpp"

namespace {

namespace wire = tuq::protocol::wire;
using tuq::fuzz::round_trip;

// A reader's position here is its selector: the first input byte modulo six, so 1 and 7 both pick
// decode_account_name. The indexes given to wire_seed below must follow this order, and a change
// in the table's length also changes which reader a saved input reaches.
const tuq::fuzz::WireCheck checks[] = {
    [](std::string_view body) { round_trip(wire::decode_account, body); },
    [](std::string_view body) { round_trip(wire::decode_account_name, body); },
    [](std::string_view body) { round_trip(wire::decode_email_code_response, body); },
    [](std::string_view body) { round_trip(wire::decode_approval_requests, body); },
    [](std::string_view body) { round_trip(wire::decode_approval_request, body); },
    [](std::string_view body) { round_trip(wire::decode_share_status, body); },
};

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) { return tuq::fuzz::run_wire_checks(checks, data, size); }

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using tuq::fuzz::wire_seed;
  wire::ApprovalRequest request;
  request.kind = wire::RequestKind::share;
  request.request_id.fill(0x11);
  request.artifact_id.fill(0x22);
  request.requester = "acct-7";
  // The escape puts a character outside ASCII in the address, so the round trip covers more than
  // plain ASCII text.
  request.requester_email = "r\u00e9@example.org";
  request.requested_at = 1'700'000'000;
  // 86,400 after requested_at, which is one day in seconds.
  request.expires_at = 1'700'086'400;
  wire::ShareStatus share;
  share.artifact_id.fill(0x33);
  share.state = wire::ShareState::pending;
  share.expires_at = 1'700'000'500;
  // Index 3 pairs a filled request with a default one, so a list also carries fields nobody set.
  // The last seed is written by hand for reader 4 and has neither "kind" nor "requester_email",
  // unlike the request built above.
  return {
      wire_seed(0, wire::Account{"acct-1", "a@example.org", "https://idp.example.org", 1'700'000'000}),
      wire_seed(1, wire::AccountName{"Ann", std::nullopt}),
      wire_seed(2, wire::EmailCodeResponse{{0x44}, 1'700'000'900}),
      wire_seed(3, wire::ApprovalRequests{request, wire::ApprovalRequest{}}),
      wire_seed(4, request),
      wire_seed(5, share),
      tuq::fuzz::wire_seed_text(
          4, R"({"request_id":"00000000000000000000000000000001","artifact_id":)"
             R"("0000000000000000000000000000000a","requester":"x","requested_at":1,"expires_at":2})"),
  };
}
