// Reply readers of the audit trail and the named access policies
// (fuzz/wire_fuzz.hpp).

#include "tuq/protocol/wire/decode.hpp"
#include "wire_fuzz.hpp"

namespace {

namespace wire = tuq::protocol::wire;
using tuq::fuzz::round_trip;

// Three readers, so a first byte of 5 picks decode_policy (5 % 3 = 2). The seeds name their reader
// by this position and must move with it.
const tuq::fuzz::WireCheck checks[] = {
    [](std::string_view body) { round_trip(wire::decode_audit_page, body); },
    [](std::string_view body) { round_trip(wire::decode_policies, body); },
    [](std::string_view body) { round_trip(wire::decode_policy, body); },
};

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) { return tuq::fuzz::run_wire_checks(checks, data, size); }

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using tuq::fuzz::wire_seed;
  wire::AuditEntry entry;
  entry.seq = 42;
  entry.at = 1'700'000'000;
  entry.event = "release";
  entry.subject = "alice";
  entry.artifact_id = "0123456789abcdef0123456789abcdef";
  entry.txn = "t-1";
  // Angle brackets and a slash must come back unchanged from writing and reading.
  entry.reason = "<b>not markup</b>";
  entry.hash = "ab";
  // Used twice below: under a name for reader 1 and alone for reader 2.
  wire::Policy policy;
  policy.allow_users = {"alice", "bob"};
  policy.allow_groups = {"finance"};
  policy.require_acr = {"urn:mfa"};
  policy.max_age_secs = 3600;
  // A negative time gives the fuzzer a signed number to start from.
  policy.not_before = -5;
  return {
      wire_seed(0, wire::AuditPage{{entry, wire::AuditEntry{}}, true}),
      wire_seed(1, wire::Policies{{"default", policy}, {"empty", wire::Policy{}}}),
      wire_seed(2, policy),
  };
}
