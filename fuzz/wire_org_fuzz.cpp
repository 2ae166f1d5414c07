// Reply readers of organisation registration and administration, and the
// interface's settings form (fuzz/wire_fuzz.hpp).

#include "tuq/protocol/wire/decode.hpp"
#include "wire_fuzz.hpp"

namespace {

namespace wire = tuq::protocol::wire;
using tuq::fuzz::round_trip;

// Index 2 is a form rather than a reply, so it is read by json::decode through round_trip_record.
// With three entries, a first byte of 4 reaches decode_register_org_response (4 % 3 = 1).
const tuq::fuzz::WireCheck checks[] = {
    [](std::string_view body) { round_trip(wire::decode_org_overview, body); },
    [](std::string_view body) { round_trip(wire::decode_register_org_response, body); },
    [](std::string_view body) { tuq::fuzz::round_trip_record<wire::OrgSettingsForm>(body); },
};

}  // namespace

// Empty input returns at once, since there is no byte to choose a reader with; a lone byte runs
// its reader on an empty body.
int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) { return tuq::fuzz::run_wire_checks(checks, data, size); }

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using tuq::fuzz::wire_seed;
  wire::KeyDetail key;
  key.key_id.fill(0x7c);
  key.kind = tuq::crypto::KeyKind::MlKem1024P384;
  key.public_key = tuq::crypto::Bytes(32, 0x01);
  key.status = wire::KeyStatus::retired;
  key.created_at = 1'600'000'000;
  // Later than created_at, and set together with the retired status above.
  key.retired_at = 1'650'000'000;
  wire::OrgOverview overview;
  overview.org_id = "acme";
  overview.display_name = "Acme \u00c9tudes";
  overview.domain = "acme.example";
  overview.idp_issuer = "https://idp.acme.example";
  overview.idp_client_id = "tuq";
  overview.group_claim = "groups";
  overview.key_agent_url = "https://agent.acme.example";
  overview.verified_at = 1'600'000'000;
  overview.admins = {{"alice", 1'600'000'001}};
  // The second key is left at its defaults, next to one with every field here filled in.
  overview.keys = {key, wire::KeyDetail{}};
  return {
      wire_seed(0, overview),
      wire_seed(1, wire::RegisterOrgResponse{"_tuq.acme.example", "tuq-verify=abc"}),
      wire_seed(2, wire::OrgSettingsForm{"Acme", std::nullopt, true}),
  };
}
