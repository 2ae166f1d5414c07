/*
 * Answers, from maps in memory, the requests that register an organisation, prove its domain and
 * then administer it. A registration waits in registrations_ until verify_org finds its challenge
 * in txt_ and the proof check names a subject; it then becomes an Org in orgs_, with that subject
 * as first administrator. From then on route finds the Org by the id in the path and hands it to
 * administer. Set-up methods let a test fill the same maps without going through the routes.
 * mutex_ guards this state, and helpers that take an Org& leave the locking to their caller.
 * Changes to settings, policies and keys made through the routes leave an entry in the
 * organisation's hash-chained audit trail.
 */
#include "protocol/test_service_admin.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/input_checks.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::test {

namespace {

namespace wire = protocol::wire;

constexpr std::string_view admin_prefix = "/v1/admin/orgs/";
// Stands in as the previous hash of a trail's first entry, so chain and chain_holds treat that
// entry like the others. Both must start from the same value, or an untouched trail would no
// longer check out.
constexpr std::string_view genesis_hash = "0000000000000000000000000000000000000000000000000000000000000000";

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

RouteReply accepted() { return reply_json(std::string("{}")); }

// One path segment or query value back to its text; `plus_is_space` for form
// encoding. Decoded here as a server does, on its own and strictly (a broken
// escape in a path refuses the request, in a query drops its pair): what is
// checked is the client's encoding, which a decoder shared with the client
// would accept whatever it wrote.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // An escape needs two characters after the percent sign: "%41" (size 3) passes at i = 0 and
      // gives "A", while "%4" (size 2) is refused before text[i + 2] could be read out of range.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = crypto::hex_digit_value(text[i + 1]);
      const int low = crypto::hex_digit_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own increment then steps past the percent sign.
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The query's pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return pairs;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    // Without a further ampersand amp is npos, and substr(0, npos) takes all that remains; the
    // break below then ends the loop before amp + 1 could wrap round to 0.
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    // A key without an equals sign gets an empty value. With form decoding, "?limit=2&event=a+b"
    // gives ("limit", "2") and ("event", "a b"). The value is cut at the first equals sign, so
    // later ones stay part of it.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// The whole text must be one number that fits T: "20" gives 20, while "", "20x" and, for an
// unsigned T, "-1" give nothing, as does a number too large for T.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// SHA-256, in hex, over the previous hash and the entry's fields, each on a new line in this fixed
// order. An absent optional counts as an empty line, so an entry 1 with only an event hashes the
// previous hash, "1", the time, the event and four empty lines. The entry's own hash is not part
// of the text, but seq must be set before the call. Changing the order or the separator changes
// every hash.
std::string entry_hash(std::string_view previous, const wire::AuditEntry& entry) {
  std::string text(previous);
  const auto add = [&](std::string_view part) {
    text += '\n';
    text += part;
  };
  add(std::to_string(entry.seq));
  add(std::to_string(entry.at));
  add(entry.event);
  add(entry.subject.value_or(""));
  add(entry.artifact_id.value_or(""));
  add(entry.txn.value_or(""));
  add(entry.reason.value_or(""));
  const auto digest = crypto::sha256(crypto::as_bytes(text));
  return crypto::to_hex(digest);
}

// Gives back a copy of the bytes only when they parse as a public key of the stated kind. The
// three key-encapsulation kinds go to the KEM parser and any other kind to the signature parser,
// so a new KEM kind needs its own case here.
std::optional<crypto::Bytes> checked_public_key(crypto::KeyKind kind, crypto::ByteView bytes) {
  switch (kind) {
    case crypto::KeyKind::X25519:
    case crypto::KeyKind::XWing:
    case crypto::KeyKind::MlKem1024P384:
      if (!crypto::parse_kem_public_key(kind, bytes)) return std::nullopt;
      break;
    default:
      if (!crypto::parse_signing_public_key(kind, bytes)) return std::nullopt;
      break;
  }
  return crypto::Bytes(bytes.begin(), bytes.end());
}

}  // namespace

// ---- set-up by the test ----

void AdminService::add_org(const TestOrg& org, std::string domain, std::vector<std::string> admins) {
  // Enters an organisation as already verified, with no registration or DNS proof. An organisation
  // with the same id is replaced whole, including its policies and audit trail.
  std::lock_guard lock(mutex_);
  Org state;
  wire::OrgOverview& overview = state.overview;
  overview.org_id = org.record.org_id;
  overview.display_name = org.record.display_name;
  overview.domain = std::move(domain);
  overview.idp_issuer = org.record.idp_issuer;
  overview.idp_client_id = "tuq-desktop";
  overview.group_claim = "groups";
  overview.key_agent_url = org.record.key_agent_url;
  overview.verified_at = now_seconds();
  // Each subject is moved out of the by-value list; all of them, and the keys below, share the one
  // verification time read above.
  for (std::string& subject : admins) overview.admins.push_back({std::move(subject), overview.verified_at});
  for (const wire::KeyEntry& key : org.record.keys)
    overview.keys.push_back(
        {key.key_id, key.kind, key.public_key, key.status, overview.verified_at, std::nullopt, std::nullopt});
  // The entry goes into the local state before it is stored, so the organisation appears in orgs_
  // with its trail already begun.
  audit_locked(state, "org_verified", std::nullopt, std::nullopt);
  orgs_.insert_or_assign(org.record.org_id, std::move(state));
}

// Values add up under a name as in DNS: an earlier value stays, and verify_org accepts the proof
// when any one of them matches.
void AdminService::publish_txt(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  txt_[std::move(name)].push_back(std::move(value));
}

// While on, register_org publishes the challenge itself, so verify_org finds it without a
// publish_txt call by the test. Registrations made earlier are not affected.
void AdminService::set_publish_on_register(bool publish) {
  std::lock_guard lock(mutex_);
  publish_on_register_ = publish;
}

// The check receives the registration's issuer and client id with the ID token, and returns the
// subject who signed in or nothing. Until one is set, verify_org refuses every proof that reaches
// this step with 401.
void AdminService::set_proof_check(ProofTokenCheck check) {
  std::lock_guard lock(mutex_);
  proof_check_ = std::move(check);
}

// Finds only registrations still waiting for their proof: a successful verify_org erases the
// entry, and from then on this returns nothing.
std::optional<wire::RegisterOrgRequest> AdminService::registration(std::string_view org_id) const {
  std::lock_guard lock(mutex_);
  const auto found = registrations_.find(org_id);
  if (found == registrations_.end()) return std::nullopt;
  return found->second.request;
}

std::optional<std::pair<std::string, std::string>> AdminService::txt_record(std::string_view org_id) const {
  std::lock_guard lock(mutex_);
  const auto found = registrations_.find(org_id);
  if (found == registrations_.end()) return std::nullopt;
  return std::pair{found->second.txt_name, found->second.txt_value};
}

// Returns a copy made under the lock, so the caller sees one consistent state that later requests
// do not change.
std::optional<wire::OrgOverview> AdminService::overview(std::string_view org_id) const {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found == orgs_.end()) return std::nullopt;
  return found->second.overview;
}

std::optional<wire::Policies> AdminService::policies(std::string_view org_id) const {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found == orgs_.end()) return std::nullopt;
  return found->second.policies;
}

// Stores the policy without protocol::validate_policy and without an audit entry, unlike the PUT
// route. An unknown organisation is ignored.
void AdminService::set_policy(std::string_view org_id, std::string name, wire::Policy policy) {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found != orgs_.end()) found->second.policies.insert_or_assign(std::move(name), std::move(policy));
}

// Builds the registry's view from the current overview, so settings and keys changed through the
// routes show up at the next call. Keys of every status are included, with the status itself but
// without the times kept for administration.
std::optional<protocol::OrgRecord> AdminService::registry_record(std::string_view org_id) const {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found == orgs_.end()) return std::nullopt;
  const wire::OrgOverview& overview = found->second.overview;
  protocol::OrgRecord record;
  record.v = protocol::registry_record_version;
  record.org_id = overview.org_id;
  record.display_name = overview.display_name;
  record.domain = overview.domain;
  record.idp_issuer = overview.idp_issuer;
  record.key_agent_url = overview.key_agent_url;
  for (const wire::KeyDetail& key : overview.keys)
    record.keys.push_back({key.key_id, key.kind, key.public_key, key.status});
  return record;
}

// ---- the audit trail ----

void AdminService::chain(Org& org, wire::AuditEntry entry) {
  // Numbers run from 1 without gaps. Any seq or hash the caller put in the entry is overwritten,
  // and seq must be set before the hash because the hash covers it.
  entry.seq = org.trail.empty() ? 1 : org.trail.back().seq + 1;
  entry.hash = entry_hash(org.trail.empty() ? genesis_hash : std::string_view(org.trail.back().hash), entry);
  org.trail.push_back(std::move(entry));
}

// Recomputes the hashes of the oldest `through` entries, each from the stored hash of the one
// before, and stops at the first mismatch. An empty trail holds, and a `through` beyond the end
// means the whole trail.
bool AdminService::chain_holds(const Org& org, std::size_t through) {
  std::string_view previous = genesis_hash;
  for (std::size_t i = 0; i < through && i < org.trail.size(); ++i) {
    if (entry_hash(previous, org.trail[i]) != org.trail[i].hash) return false;
    previous = org.trail[i].hash;
  }
  return true;
}

// Call it with mutex_ held, or on an Org not yet in orgs_. `subject` is who acted; `reason`
// carries what was acted on, such as the administrator added, the policy name or the key id.
void AdminService::audit_locked(Org& org, std::string event, std::optional<std::string> subject,
                                std::optional<std::string> reason) {
  wire::AuditEntry entry;
  entry.at = now_seconds();
  entry.event = std::move(event);
  entry.subject = std::move(subject);
  entry.reason = std::move(reason);
  chain(org, std::move(entry));
}

void AdminService::append_audit(std::string_view org_id, wire::AuditEntry entry) {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found != orgs_.end()) chain(found->second, std::move(entry));
}

// Fills a trail with `count` entries one second apart: first_at 100 and count 3 give the times
// 100, 101 and 102. They are chained like real ones, so the trail still checks out.
void AdminService::append_audit_entries(std::string_view org_id, std::size_t count, std::string_view event,
                                        std::int64_t first_at) {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found == orgs_.end()) return;
  found->second.trail.reserve(found->second.trail.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    wire::AuditEntry entry;
    entry.at = first_at + static_cast<std::int64_t>(i);
    entry.event = std::string(event);
    chain(found->second, std::move(entry));
  }
}

// Changes the reason but leaves the stored hash alone, so chain_holds fails at this entry once the
// text differs. Entries after it still match, since they build on the stored hash.
void AdminService::tamper_audit(std::string_view org_id, std::int64_t seq, std::string reason) {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found == orgs_.end()) return;
  for (wire::AuditEntry& entry : found->second.trail)
    if (entry.seq == seq) entry.reason = std::move(reason);
}

std::vector<wire::AuditEntry> AdminService::audit(std::string_view org_id) const {
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found == orgs_.end()) return {};
  return found->second.trail;
}

// ---- the routes ----

std::optional<RouteReply> AdminService::route(const RecordedRequest& request, bool bearer_ok,
                                              const std::optional<std::string>& subject) {
  // The path comes without its query; audit_page reads the query from request.target instead.
  const std::string path = request.path();
  // register_org and verify_org lock mutex_ themselves, so they are called before route takes the
  // lock below.
  if (request.method == "POST" && path == "/v1/orgs") return register_org(request);
  constexpr std::string_view orgs = "/v1/orgs/";
  constexpr std::string_view verify = "/verify";
  // The size test keeps the two parts from overlapping: "/v1/orgs/verify" has 15 characters and
  // passes both the prefix (9) and suffix (7) tests, yet has no id, and 15 - 9 - 7 would wrap
  // round. An empty id, as in "/v1/orgs//verify", is excluded too.
  if (request.method == "POST" && path.starts_with(orgs) && path.ends_with(verify) &&
      path.size() > orgs.size() + verify.size())
    return verify_org(request, path.substr(orgs.size(), path.size() - orgs.size() - verify.size()));
  if (!path.starts_with(admin_prefix)) return std::nullopt;

  // Comes before the lookup, so a request without an accepted token gets 401 whether or not the
  // organisation exists.
  if (!bearer_ok) return refuse(401, "not_authorized");
  std::string_view rest = std::string_view(path).substr(admin_prefix.size());
  // "/v1/admin/orgs/acme/policies/default" splits into "acme" and "/policies/default". For
  // "/v1/admin/orgs/acme" the find gives npos, the id takes everything and the rest is empty,
  // which administer reads as the organisation itself.
  const std::string org_id(rest.substr(0, rest.find('/')));
  rest.remove_prefix(org_id.size());
  // Held until administer returns, since it works on a reference into orgs_.
  std::lock_guard lock(mutex_);
  const auto found = orgs_.find(org_id);
  if (found == orgs_.end()) return refuse(404, "invalid_request");
  return administer(request, found->second, rest, subject);
}

RouteReply AdminService::register_org(const RecordedRequest& request) {
  auto body = json::decode<wire::RegisterOrgRequest>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable registration");
  std::lock_guard lock(mutex_);
  if (orgs_.contains(body->org_id))
    return refuse(409, "invalid_request", "organization " + body->org_id + " already exists");
  // With domain "acme.example", id "acme" and next_challenge_ at 7, the record is
  // "_tuq-verify.acme.example" with the value "tuq-verify=acme-7". Registering the same id again
  // before the proof replaces the pending entry, and its new number means the earlier value no
  // longer proves it.
  Registration registration;
  registration.txt_name = "_tuq-verify." + body->domain;
  registration.txt_value = "tuq-verify=" + body->org_id + "-" + std::to_string(next_challenge_++);
  // Moves the body away, so the id and domain had to be read from it first.
  registration.request = std::move(*body);
  if (publish_on_register_) txt_[registration.txt_name].push_back(registration.txt_value);
  wire::RegisterOrgResponse response{registration.txt_name, registration.txt_value};
  registrations_.insert_or_assign(registration.request.org_id, std::move(registration));
  return reply_json(json::encode(response));
}

RouteReply AdminService::verify_org(const RecordedRequest& request, const std::string& org_id) {
  auto body = json::decode<wire::VerifyOrgRequest>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable proof");
  std::unique_lock lock(mutex_);
  const auto found = registrations_.find(org_id);
  if (found == registrations_.end()) return refuse(400, "invalid_request", "no registration for " + org_id);
  // A copy, because the lock is released below and the map entry may be replaced or erased
  // meanwhile.
  const Registration registration = found->second;
  const auto txt = txt_.find(registration.txt_name);
  if (txt == txt_.end() || std::ranges::find(txt->second, registration.txt_value) == txt->second.end())
    return refuse(400, "invalid_request", "the DNS TXT record " + registration.txt_name + " was not found");
  const ProofTokenCheck check = proof_check_;
  // The test's check runs unlocked: a slow one does not hold up other requests, and it may itself
  // call methods that lock mutex_. A refusal here or above leaves the registration in place, so
  // the client can try again.
  lock.unlock();
  const auto subject =
      check ? check(registration.request.idp_issuer, registration.request.idp_client_id, body->id_token) : std::nullopt;
  if (!subject) return refuse(401, "not_authorized", "the sign-in does not prove this organization");
  lock.lock();

  Org org;
  wire::OrgOverview& overview = org.overview;
  overview.org_id = registration.request.org_id;
  overview.display_name = registration.request.display_name;
  overview.domain = registration.request.domain;
  overview.idp_issuer = registration.request.idp_issuer;
  overview.idp_client_id = registration.request.idp_client_id;
  overview.group_claim = registration.request.group_claim.value_or("groups");
  overview.key_agent_url = registration.request.key_agent_url;
  overview.verified_at = now_seconds();
  overview.admins.push_back({*subject, overview.verified_at});
  audit_locked(org, "org_verified", *subject, std::nullopt);
  orgs_.insert_or_assign(org_id, std::move(org));
  // The registration is used up; a second proof for it is answered with 400.
  registrations_.erase(org_id);
  return accepted();
}

RouteReply AdminService::administer(const RecordedRequest& request, Org& org, std::string_view rest,
                                    const std::optional<std::string>& subject) {
  wire::OrgOverview& overview = org.overview;
  const std::string& method = request.method;
  // Whoever administers is one of the administrators the overview lists.
  if (subject && std::ranges::find(overview.admins, *subject, &wire::AdminEntry::subject) == overview.admins.end())
    overview.admins.push_back({*subject, now_seconds()});
  if (rest.empty() && method == "GET") return reply_json(json::encode(overview));
  if (rest.empty() && method == "PATCH") {
    auto form = json::decode<wire::OrgSettingsForm>(request.body);
    if (!form) return refuse(400, "invalid_request", "unreadable settings");
    // Removal comes first, so a form that both removes the agent and names a URL ends with the new
    // URL. Fields absent from the form keep their values.
    if (form->remove_key_agent) overview.key_agent_url.reset();
    if (form->display_name) overview.display_name = *form->display_name;
    if (form->key_agent_url) overview.key_agent_url = *form->key_agent_url;
    audit_locked(org, "org_changed", subject, std::nullopt);
    return accepted();
  }
  if (rest == "/admins" && method == "POST") {
    auto body = json::decode<wire::AddAdminRequest>(request.body);
    if (!body || body->subject.empty()) return refuse(400, "invalid_request", "no subject");
    for (const wire::AdminEntry& admin : overview.admins)
      if (admin.subject == body->subject)
        return refuse(409, "invalid_request", body->subject + " is already an administrator");
    overview.admins.push_back({body->subject, now_seconds()});
    audit_locked(org, "admin_added", subject, body->subject);
    return accepted();
  }
  constexpr std::string_view admins = "/admins/";
  if (rest.starts_with(admins) && method == "DELETE") {
    auto removed = percent_decode(rest.substr(admins.size()), false);
    if (!removed) return refuse(400, "invalid_request", "unreadable subject");
    const auto found = std::ranges::find(overview.admins, *removed, &wire::AdminEntry::subject);
    if (found == overview.admins.end()) return refuse(400, "invalid_request", *removed + " is not an administrator");
    // A signed-in caller not yet listed was added above and counts here, so the list never becomes
    // empty through this route.
    if (overview.admins.size() == 1)
      return refuse(409, "invalid_request", "an organization needs at least one administrator");
    overview.admins.erase(found);
    audit_locked(org, "admin_removed", subject, *removed);
    return accepted();
  }
  if (rest == "/policies" && method == "GET") return reply_json(json::encode(org.policies));
  constexpr std::string_view policies = "/policies/";
  if (rest.starts_with(policies) && (method == "PUT" || method == "DELETE")) {
    auto name = percent_decode(rest.substr(policies.size()), false);
    if (!name) return refuse(400, "invalid_request", "unreadable policy name");
    // Deleting needs no body. A name that is not there gives 404 and leaves no audit entry.
    if (method == "DELETE") {
      if (org.policies.erase(*name) == 0) return refuse(404, "invalid_request");
      audit_locked(org, "policy_changed", subject, *name);
      return accepted();
    }
    if (name->empty()) return refuse(400, "invalid_request", "the policy has no name");
    auto policy = wire::decode_policy(request.body);
    if (!policy) return refuse(400, "invalid_request", "unreadable policy");
    // validate_policy returns the broken rule as text, which becomes the refusal's detail; nothing
    // is stored or audited in that case.
    if (auto broken = protocol::validate_policy(*policy)) return refuse(400, "invalid_request", *broken);
    org.policies.insert_or_assign(*name, *policy);
    audit_locked(org, "policy_changed", subject, *name);
    return reply_json(json::encode(*policy));
  }
  if (rest == "/audit" && method == "GET") return audit_page(request, org);
  if (rest == "/keys" && method == "PUT") return put_key(request, org, subject);
  return refuse(404, "invalid_request");
}

RouteReply AdminService::audit_page(const RecordedRequest& request, const Org& org) const {
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> before;
  std::optional<std::string> event;
  // Unknown keys are ignored and a repeated key's last value counts. An unreadable limit ends as
  // no limit and is refused below, just like a missing one.
  for (auto& [key, value] : query_pairs(request.target)) {
    if (key == "limit")
      limit = parse_number<std::uint32_t>(value);
    else if (key == "before_seq") {
      before = parse_number<std::int64_t>(value);
      if (!before) return refuse(400, "invalid_request", "before_seq is not a number");
    } else if (key == "event")
      event = value;
  }
  if (!limit || *limit == 0 || *limit > 1000) return refuse(400, "invalid_request", "limit must be 1 to 1000");
  wire::AuditPage page;
  std::size_t newest = org.trail.size();
  // Walks from the newest entry back, so the page is newest first and stops at `limit` matches.
  for (auto entry = org.trail.rbegin(); entry != org.trail.rend() && page.entries.size() < *limit; ++entry) {
    // The bound is exclusive, so a client continues with the last seq it got: with entries 1 to 5
    // and limit 2, the pages are 5 and 4, then before_seq=4 gives 3 and 2, then before_seq=2 gives
    // 1.
    if (before && entry->seq >= *before) continue;
    if (event && entry->event != *event) continue;
    // The distance to rend() is the number of entries up to and including this one: with five
    // entries and before_seq=4 the first match is entry 3, so chain_holds checks entries 1 to 3
    // and a change in entry 4 does not count against this page. Entries the event filter skipped
    // are still checked. With no match, the whole trail is.
    if (page.entries.empty()) newest = static_cast<std::size_t>(org.trail.rend() - entry);
    page.entries.push_back(*entry);
  }
  page.chain_valid = chain_holds(org, newest);
  return reply_json(json::encode(page));
}

RouteReply AdminService::put_key(const RecordedRequest& request, Org& org, const std::optional<std::string>& subject) {
  auto body = json::decode<wire::PutKeyRequest>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable key registration");
  auto public_key = checked_public_key(body->kind, body->public_key);
  if (!public_key) return refuse(400, "invalid_request", "invalid public key");
  // The id is computed from the kind and the bytes, not taken from the client. Sending the same
  // key again therefore finds its entry and changes its status instead of adding a second one.
  const crypto::KeyId id = crypto::compute_key_id(body->kind, *public_key);
  const std::int64_t now = now_seconds();
  auto& keys = org.overview.keys;
  auto found = std::ranges::find_if(keys, [&](const wire::KeyDetail& key) { return key.key_id == id.bytes; });
  if (found == keys.end()) {
    keys.push_back({id.bytes, body->kind, *public_key, body->status, now, std::nullopt, std::nullopt});
    // push_back may move the vector's storage, which makes the old iterator invalid; the reply
    // below reads the key through the new one.
    found = std::prev(keys.end());
    audit_locked(org, "key_changed", subject, crypto::to_hex(id.bytes));
  } else {
    found->status = body->status;
    if (body->status == wire::KeyStatus::retired) found->retired_at = now;
    if (body->status == wire::KeyStatus::revoked) found->revoked_at = now;
    audit_locked(org, "key_changed", subject, crypto::to_hex(id.bytes));
  }
  const wire::KeyEntry entry{found->key_id, found->kind, found->public_key, found->status};
  return reply_json(json::encode(entry));
}

}  // namespace tuq::test
