// Reply readers of key-share release: organisation, key-agent and personal
// releases, the last a union tagged by "status" (fuzz/wire_fuzz.hpp).

#include "tuq/protocol/wire/decode.hpp"
#include "wire_fuzz.hpp"

namespace {

namespace wire = tuq::protocol::wire;
using tuq::fuzz::round_trip;

const tuq::fuzz::WireCheck checks[] = {
    [](std::string_view body) { round_trip(wire::decode_release_response, body); },
    [](std::string_view body) { round_trip(wire::decode_agent_release_response, body); },
    [](std::string_view body) {
      // The type and codec are spelled out because round_trip would otherwise write with
      // json::codec_for of the type. Reading and writing must agree on the union's form for the
      // record to come back equal.
      round_trip<wire::PersonalReleaseResponse, wire::PersonalReleaseResponseCodec>(
          wire::decode_personal_release_response, body);
    },
};

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) { return tuq::fuzz::run_wire_checks(checks, data, size); }

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using tuq::fuzz::wire_seed;
  using Personal = wire::PersonalReleaseResponse;
  using Codec = wire::PersonalReleaseResponseCodec;
  // One share serves three seeds: the organisation, key-agent and personal replies.
  const wire::SealedShare share{tuq::crypto::Bytes(33, 0xe1), tuq::crypto::Bytes(48, 0xc2)};
  wire::SignedGrant grant{tuq::crypto::Bytes(20, 0x70), tuq::crypto::Bytes(64, 0x51), {}};
  // The braces above leave key_id empty of data; it is filled here.
  grant.key_id.fill(0x0d);
  wire::PendingRelease pending;
  pending.request_id.fill(0x9e);
  pending.sender_email = "s@example.org";
  pending.expires_at = 1'700'000'000;
  // Two seeds for index 2 cover the pending and released cases, written with the same codec the
  // table uses. The last gives a pending release as a JSON array instead of an object with named
  // members.
  return {
      wire_seed(0, wire::ReleaseResponse{share, grant}),
      wire_seed(1, wire::AgentReleaseResponse{share}),
      wire_seed<Personal, Codec>(2, Personal(pending)),
      wire_seed<Personal, Codec>(2, Personal(wire::ReleasedShare{share, true})),
      tuq::fuzz::wire_seed_text(2, R"(["pending","0000000000000000000000000000000f",null,5])"),
  };
}
