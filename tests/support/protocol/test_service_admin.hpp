#pragma once

// The organisation side of the test service: registering an organisation and
// proving its domain (by a TXT record the test publishes here instead of in
// DNS) and its company sign-in (by an ID token the test's own check accepts),
// and the administration routes under "/v1/admin/orgs/{org}": the overview,
// settings, administrators, named policies, the audit trail with its hash
// chain, and the organisation's keys. An organisation administered here is
// served by the registry from this state, so a key registered here is in its
// signed record at once.
//
// Every administration request needs an accepted bearer token (the test
// service's); which person it names is not checked. Every change is written
// to the organisation's audit trail.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/test_service.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/org.hpp"

namespace tuq::test {

// Whether the ID token of a proof signs in a person at the organisation's
// provider; gives that person's subject.
using ProofTokenCheck = std::function<std::optional<std::string>(std::string_view issuer, std::string_view client_id,
                                                                 std::string_view id_token)>;

class AdminService {
 public:
  AdminService() = default;

  // The route's answer, or nothing when the request is not one of these.
  // `bearer_ok`: the request carries a bearer token the service accepts.
  // `subject` is who signed the bearer token in, when the service can tell:
  // the audit trail names them, and one who administers is listed among the
  // organisation's administrators (the development service lets any
  // signed-in user administer).
  std::optional<RouteReply> route(const RecordedRequest& request, bool bearer_ok,
                                  const std::optional<std::string>& subject = std::nullopt);
  // The registry record of an organisation administered here (issued_at left 0).
  [[nodiscard]] std::optional<protocol::OrgRecord> registry_record(std::string_view org_id) const;

  // An organisation already proved, with the registry record's keys and key
  // agent, and the given administrators.
  void add_org(const TestOrg& org, std::string domain, std::vector<std::string> admins);

  // ---- the domain proof ----
  // A TXT record as DNS would serve it.
  void publish_txt(std::string name, std::string value);
  // Every registration's TXT record is published as it is handed out.
  void set_publish_on_register(bool publish);
  // Accepts or refuses the ID token of a proof; without one every token is refused.
  void set_proof_check(ProofTokenCheck check);
  // The registration waiting for its proof.
  [[nodiscard]] std::optional<protocol::wire::RegisterOrgRequest> registration(std::string_view org_id) const;
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> txt_record(std::string_view org_id) const;

  // ---- what the administrators see and change ----
  [[nodiscard]] std::optional<protocol::wire::OrgOverview> overview(std::string_view org_id) const;
  [[nodiscard]] std::optional<protocol::wire::Policies> policies(std::string_view org_id) const;
  void set_policy(std::string_view org_id, std::string name, protocol::wire::Policy policy);

  // ---- the audit trail ----
  // Appends an entry with the next sequence number and its chained hash.
  void append_audit(std::string_view org_id, protocol::wire::AuditEntry entry);
  // `count` entries of one event, one second apart from `first_at`.
  void append_audit_entries(std::string_view org_id, std::size_t count, std::string_view event,
                            std::int64_t first_at = 1'700'000'000);
  // Changes an entry's reason without its hash: the chain breaks there.
  void tamper_audit(std::string_view org_id, std::int64_t seq, std::string reason);
  // The whole trail, oldest first.
  [[nodiscard]] std::vector<protocol::wire::AuditEntry> audit(std::string_view org_id) const;

 private:
  struct Org {
    protocol::wire::OrgOverview overview;
    protocol::wire::Policies policies;
    std::vector<protocol::wire::AuditEntry> trail;  // oldest first
  };
  struct Registration {
    protocol::wire::RegisterOrgRequest request;
    std::string txt_name;
    std::string txt_value;
  };

  RouteReply register_org(const RecordedRequest& request);
  RouteReply verify_org(const RecordedRequest& request, const std::string& org_id);
  RouteReply administer(const RecordedRequest& request, Org& org, std::string_view rest,
                        const std::optional<std::string>& subject);
  RouteReply audit_page(const RecordedRequest& request, const Org& org) const;
  RouteReply put_key(const RecordedRequest& request, Org& org, const std::optional<std::string>& subject);
  // With the mutex held.
  void audit_locked(Org& org, std::string event, std::optional<std::string> subject, std::optional<std::string> reason);
  static void chain(Org& org, protocol::wire::AuditEntry entry);
  static bool chain_holds(const Org& org, std::size_t through);

  mutable std::mutex mutex_;
  std::map<std::string, Org, std::less<>> orgs_;
  std::map<std::string, Registration, std::less<>> registrations_;
  std::map<std::string, std::vector<std::string>, std::less<>> txt_;  // name -> values
  bool publish_on_register_ = false;
  ProofTokenCheck proof_check_;
  std::uint64_t next_challenge_ = 1;
};

}  // namespace tuq::test
