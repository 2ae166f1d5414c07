// Reply readers of the service's description, the signed envelopes (registry
// records, service record, release manifest), keys, error bodies, the sign-in
// provider's documents and replies handed on unread (fuzz/wire_fuzz.hpp).

#include "tuq/json/value.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "wire_fuzz.hpp"

namespace {

namespace wire = tuq::protocol::wire;
using tuq::fuzz::round_trip;

// Eleven entries, selected by the first byte modulo 11, so 21 reaches the last one. That entry has
// no record to write back; it compares two readers of the same body instead, and in one direction
// only: a body that check_json_value takes but parse_value refuses is no failure. Entries 1, 2 and
// 5 read signed envelopes without verifying their signatures, so the seeds need none that verify.
const tuq::fuzz::WireCheck checks[] = {
    [](std::string_view body) { round_trip(wire::decode_service_info, body); },
    [](std::string_view body) { round_trip(wire::decode_signed_service_record, body); },
    [](std::string_view body) { round_trip(wire::decode_signed_org_record, body); },
    [](std::string_view body) { round_trip(wire::decode_key_entry, body); },
    [](std::string_view body) { round_trip(wire::decode_agent_keys, body); },
    [](std::string_view body) { round_trip(wire::decode_signed_release_manifest, body); },
    [](std::string_view body) { round_trip(wire::decode_error_body, body); },
    [](std::string_view body) { round_trip(wire::decode_discovery, body); },
    [](std::string_view body) { round_trip(wire::decode_token_response, body); },
    [](std::string_view body) { round_trip(wire::decode_jwk_set, body); },
    [](std::string_view body) {
      // What is handed on unread is at least one whole JSON value: whatever
      // the full reader takes, the check that skips it takes too.
      if (tuq::json::parse_value(body, tuq::json::Duplicates::keep_last))
        tuq_fuzz_require(wire::check_json_value(body).has_value());
    },
};

}  // namespace

// The modulo uses the table's own length, so a new entry needs no change here. Adding one still
// shifts which reader the bytes from 11 upwards select.
int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) { return tuq::fuzz::run_wire_checks(checks, data, size); }

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using tuq::crypto::Bytes;
  using tuq::fuzz::wire_seed;
  using tuq::fuzz::wire_seed_text;
  // Across these seeds each filled byte field has its own value, 0x01 to 0x0b, which makes it easy
  // to tell in a failing input which field a run of bytes came from.
  wire::ServiceInfo info;
  info.service_id = "tuq-test-service";
  info.kem_public = Bytes(40, 0x01);
  info.grant_public = Bytes(32, 0x02);
  info.registry_public = Bytes(32, 0x03);
  info.registry_fingerprint.fill(0x04);
  wire::KeyEntry entry;
  entry.key_id.fill(0x05);
  entry.kind = tuq::crypto::KeyKind::Ed25519MlDsa65;
  entry.public_key = Bytes(32, 0x06);
  entry.status = wire::KeyStatus::revoked;
  // Only the identifier is set; the other members keep their defaults.
  wire::AgentKey agent_key;
  agent_key.key_id.fill(0x07);
  // Bytes with braces lists its elements, so the envelope payloads are the two characters of an
  // empty JSON object, while Bytes(64, 0x08) is 64 equal bytes. Seeds 7, 9 and 10 are raw text:
  // one has an "extra" member with nested values, one mixes two key types, and the last repeats
  // the key "a", which the full reader is told to settle by keeping the last value.
  return {
      wire_seed(0, info),
      wire_seed(1, wire::SignedServiceRecord{Bytes{'{', '}'}, Bytes(64, 0x08)}),
      wire_seed(2, wire::SignedOrgRecord{Bytes{'{', '}'}, Bytes(64, 0x09)}),
      wire_seed(3, entry),
      wire_seed(4, wire::AgentKeys{"acme", {agent_key}}),
      wire_seed(5, wire::SignedReleaseManifest{Bytes{'{', '}'}, Bytes(64, 0x0a), Bytes(32, 0x0b)}),
      wire_seed(6, wire::ErrorBody{wire::ErrorCode::declined, "the sender said no"}),
      wire_seed_text(7,
                     R"({"issuer":"https://idp.example","authorization_endpoint":"https://idp.example/a",)"
                     R"("token_endpoint":"https://idp.example/t","jwks_uri":"https://idp.example/k","extra":[1,{}]})"),
      wire_seed(8, wire::TokenResponse{"a.b.c"}),
      wire_seed_text(9, R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},)"
                        R"({"kty":"RSA","n":"AQAB","e":"AQAB","kid":"r"}]})"),
      wire_seed_text(10, R"({"a":[1,2,{"b":null}],"a":"last"})"),
  };
}
