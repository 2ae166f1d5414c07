// Reply readers of a personal account's sent and received files, and the
// interface's update form of a sent file (fuzz/wire_fuzz.hpp).

#include "tuq/protocol/wire/decode.hpp"
#include "wire_fuzz.hpp"

namespace {

namespace wire = tuq::protocol::wire;
using tuq::fuzz::round_trip;

// The first two entries pass a decode function of the wire library; the update form goes through
// round_trip_record, which wraps json::decode for its type. The form is therefore index 2, and
// both of its seeds carry that number.
const tuq::fuzz::WireCheck checks[] = {
    [](std::string_view body) { round_trip(wire::decode_file_status, body); },
    [](std::string_view body) { round_trip(wire::decode_history, body); },
    [](std::string_view body) { tuq::fuzz::round_trip_record<wire::UpdateFileRequest>(body); },
};

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) { return tuq::fuzz::run_wire_checks(checks, data, size); }

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using tuq::fuzz::wire_seed;
  wire::RecipientStatus recipient;
  recipient.account = "acct-2";
  recipient.email = "b@example.org";
  recipient.state = wire::RecipientState::requested;
  recipient.requested_at = 1'700'000'100;
  wire::FileStatus status;
  status.artifact_id.fill(0x5a);
  status.sender = "acct-1";
  status.sender_email = "a@example.org";
  status.created_at = 1'700'000'000;
  status.signed_expires_at = 1'800'000'000;
  // The expiry in the rules is earlier than signed_expires_at, 1,750,000,000 against
  // 1,800,000,000, so the seed holds two different values for the two fields.
  status.rules = {
      .require_approval = true, .expires_at = 1'750'000'000, .view_only = true, .allow_share_requests = true};
  status.signed_view_only = true;
  status.revoked_at = 1'700'000'200;
  // One recipient with its fields set and one left at its defaults, so both shapes are read within
  // a single list.
  status.recipients = {recipient, wire::RecipientStatus{}};
  wire::ReceivedFile received;
  received.artifact_id.fill(0x6b);
  received.sender = "acct-3";
  received.state = wire::RecipientState::opened;
  received.opened_at = 1'700'000'300;
  received.view_only = true;
  // Only three members are set here; the last seed sends the form with none set.
  wire::UpdateFileRequest update;
  update.one_time = true;
  update.expires_at = 1'760'000'000;
  update.revoke_recipients = {"acct-2"};
  return {
      wire_seed(0, status),
      wire_seed(1, wire::History{{status}, {received, wire::ReceivedFile{}}}),
      wire_seed(2, update),
      wire_seed(2, wire::UpdateFileRequest{}),
  };
}
