/*
 * Holds personal accounts, e-mail codes, sent files and approval requests in memory and answers
 * the routes that work on them. route() takes the sign-up routes first, then asks for an account
 * header and a key still active, and hands the request to its handler; an empty result leaves the
 * answer to the caller. Sign-ups meet in enrol(), which writes the account and gives its signing
 * key to server_. upload() records a file under its artifact id in hex, release() checks that
 * record and may open an approval request, and answer() decides it for the next release(). Shared
 * state is guarded by mutex_; helpers that take no lock expect it held.
 */
#include "protocol/test_service_personal.hpp"

#include <algorithm>

#include "tuq/core/artifact.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::test {

namespace {

namespace wire = protocol::wire;

// Strips spaces and tabs, but not line breaks. The result is a view into the argument, so the
// caller's text must outlive it.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The double's own records always have a JSON form.

std::optional<std::string> query_email(std::string_view target) {
  const auto at = target.find("?email=");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view value = target.substr(at + 7);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '&') break;
    // In a form-encoded query a plus stands for a space, so an address with a real plus must send
    // it as %2B.
    if (value[i] == '+') {
      out.push_back(' ');
    } else if (value[i] == '%' && i + 2 < value.size()) {
      // Reached when two characters follow the percent sign. If they are not hex digits the whole
      // address is given up, while a cut-off escape such as the one in "a%4" is copied as it
      // stands.
      auto byte = json::hex_decode(value.substr(i + 1, 2));
      if (!byte || byte->size() != 1) return std::nullopt;
      out.push_back(static_cast<char>((*byte)[0]));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The id is passed in because signing and KEM keys compute theirs by different functions.
wire::KeyEntry active_entry(crypto::KeyKind kind, const crypto::Bytes& public_key, const crypto::KeyId& id) {
  wire::KeyEntry entry;
  entry.key_id = id.bytes;
  entry.kind = kind;
  entry.public_key = public_key;
  entry.status = wire::KeyStatus::active;
  return entry;
}

// The keys a sign-up offers, as registry entries; nothing for keys that do not parse.
std::optional<std::vector<wire::KeyEntry>> offered_entries(const crypto::Bytes& signing_public,
                                                           const crypto::Bytes& kem_public) {
  // Both keys must parse, or neither is taken. The ids come from the parsed keys, but the entries
  // keep the bytes as offered, and those bytes are what same_key() compares later.
  auto signing = crypto::parse_signing_public_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, signing_public);
  auto kem = crypto::parse_kem_public_key(crypto::KeyKind::MlKem1024P384, kem_public);
  if (!signing || !kem) return std::nullopt;
  return std::vector<wire::KeyEntry>{
      active_entry(crypto::KeyKind::MlKem1024P384, kem_public, crypto::compute_kem_key_id(*kem)),
      active_entry(crypto::KeyKind::Ed25519MlDsa87SlhDsa, signing_public, crypto::compute_signing_key_id(*signing)),
  };
}

// The service's own texts: the issuer of accounts made by e-mail code, and the
// refusals the client recognises byte for byte.
constexpr std::string_view email_issuer = "tuq:email";
// email_sign_up() compares the body of a refusal with one built from this text to decide whether
// the code stays usable, so enrol() must go on refusing with this same constant.
constexpr std::string_view keys_on_another_device =
    "this account already has keys on another device: restore your backup, or reset your keys";
constexpr std::string_view wrong_password = "wrong e-mail or password";

// Leaves out the status, so a retired key still equals the same key offered again; a caller that
// wants a live key must check the status itself.
bool same_key(const wire::KeyEntry& a, const wire::KeyEntry& b) {
  return a.kind == b.kind && a.public_key == b.public_key;
}

}  // namespace

// ---- test hooks ----

std::optional<std::string> PersonalService::email_code(std::string_view email) const {
  // Trims and lower-cases just as email_code_request() does when it stores the code, so both reach
  // the same entry. A newer code for the address replaces the one seen here, while the earlier
  // challenge stays in codes_.
  std::lock_guard lock(mutex_);
  const auto found = last_code_.find(json::to_lower_ascii(trim_ascii(email)));
  if (found == last_code_.end()) return std::nullopt;
  return found->second;
}

// Addresses are stored in lower case, so the case of the argument does not matter; spaces around
// it are not trimmed and make the lookup miss.
std::optional<std::string> PersonalService::account_for(std::string_view email) const {
  std::lock_guard lock(mutex_);
  const auto found = by_email_.find(json::to_lower_ascii(email));
  if (found == by_email_.end()) return std::nullopt;
  return found->second;
}

// Gives the record unsigned, unlike the registry and directory routes, which pass the same record
// through sign_org_record().
std::optional<protocol::OrgRecord> PersonalService::account_record(std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto found = accounts_.find(std::string(account));
  if (found == accounts_.end()) return std::nullopt;
  return record_of(found->second, process_start_time());
}

std::vector<OpenedReceiptSeen> PersonalService::opened_receipts() const {
  std::lock_guard lock(mutex_);
  return receipts_;
}

// Tells why this account can no longer open the file, or nothing when it still can. A revoke or
// expiry is reported before a used-up one-time file. The reasons are string literals, so the
// returned view stays valid after the lock is released. Needs mutex_ held when the file lives in
// files_.
std::optional<std::string_view> PersonalService::access_ended(const SentFile& file, std::string_view account,
                                                              std::int64_t now) {
  // The sender's revoke, of the file or of this one recipient, ends access as the file page says it does.
  const bool revoked_here = std::ranges::any_of(file.status.recipients, [&](const wire::RecipientStatus& recipient) {
    return recipient.account == account && recipient.state == wire::RecipientState::revoked;
  });
  // Withdrawing the whole file and withdrawing this one recipient give the same reason as expiry,
  // so the recipient can't tell them apart.
  if (file.status.revoked_at || revoked_here) return "expired_or_revoked";
  // The moment of expiry is already too late: with expires_at 1000, a request at 999 passes and
  // one at 1000 is refused.
  if (file.status.rules.expires_at && now >= *file.status.rules.expires_at) return "expired_or_revoked";
  // A one-time file counts as used once opened() has taken the account's receipt; release() itself
  // does not mark it. Other recipients are not affected, as opened_by is kept per account.
  if (file.status.rules.one_time && file.opened_by.contains(std::string(account))) return "already_opened";
  return std::nullopt;
}

// Judges the access of the requester, not of the sender who answers. A request whose file is not
// in files_ counts as ended. Needs mutex_ held.
std::optional<std::string_view> PersonalService::request_ended(const Approval& approval, std::int64_t now) const {
  const auto file = files_.find(crypto::to_hex(approval.request.artifact_id));
  if (file == files_.end()) return "expired_or_revoked";
  return access_ended(file->second, approval.request.requester, now);
}

// A request whose requester can no longer open the file waits for nothing:
// it is not listed, as the service does not list it.
std::vector<wire::ApprovalRequest> PersonalService::pending_requests(std::string_view sender) const {
  // Takes the lock itself, which is why route() calls it without holding mutex_. The time is read
  // once so that the whole list is judged at the same moment.
  std::lock_guard lock(mutex_);
  const std::int64_t now = protocol::unix_seconds_now();
  std::vector<wire::ApprovalRequest> out;
  for (const auto& [id, approval] : approvals_)
    if (approval.sender == sender && approval.state == wire::ShareState::pending && !request_ended(approval, now))
      out.push_back(approval.request);
  return out;
}

// The id must be written as crypto::to_hex() writes it, because the files are keyed by that text.
std::optional<wire::FileRules> PersonalService::file_rules(std::string_view artifact_hex) const {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(std::string(artifact_hex));
  if (found == files_.end()) return std::nullopt;
  return found->second.status.rules;
}

std::vector<std::string> PersonalService::files_sent_by(std::string_view account) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, file] : files_)
    if (file.sender == account) out.push_back(id);
  return out;
}

// Applies to requests made from now on; those already made keep the expires_at worked out when
// they were created.
void PersonalService::set_approval_wait(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  approval_wait_ = seconds;
}

// Until a check is set, provider_sign_up() refuses every sign-up, even for a provider that was
// added.
void PersonalService::set_provider_token_check(ProviderTokenCheck check) {
  std::lock_guard lock(mutex_);
  token_check_ = std::move(check);
}

// The listener gets the normalised address and the code. It is called with mutex_ released, so it
// may call back into this object.
void PersonalService::set_code_listener(std::function<void(const std::string&, const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  code_listener_ = std::move(listener);
}

// Adding a provider makes its issuer acceptable to provider_sign_up(), which compares issuers
// exactly.
void PersonalService::add_provider(protocol::PersonalIdp provider) {
  std::lock_guard lock(mutex_);
  providers_.push_back(std::move(provider));
}

void PersonalService::forget_account(std::string_view account) {
  {
    std::lock_guard lock(mutex_);
    // The address entries must go together with the account: the directory route and enrol() look
    // the id up with accounts_.at(), which throws for an id that is no longer there.
    std::erase_if(by_email_, [account](const auto& entry) { return entry.second == account; });
    accounts_.erase(std::string(account));
  }
  // Called after the lock is released, so that the server is not entered from here with mutex_
  // held. Files and approval requests of the account are left in place.
  server_.remove_account_keys(account);
}

// Returns a copy, so the caller can read it without the lock while providers are being added.
std::vector<protocol::PersonalIdp> PersonalService::providers() const {
  std::lock_guard lock(mutex_);
  return providers_;
}

// ---- routing ----

std::optional<RouteReply> PersonalService::route(const RecordedRequest& request, std::int64_t issued_at) {
  const std::string path = request.path();
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  // These four come before the account header is asked for, because a person signing up or
  // resetting a password may have no registered key to sign with yet.
  if (post && path == "/v1/auth/email/code") return email_code_request(request);
  if (post && path == "/v1/accounts/email") return email_sign_up(request);
  if (post && path == "/v1/accounts") return provider_sign_up(request);
  if (post && path == "/v1/auth/email/reset") return password_reset(request);

  if (get && path.starts_with("/v1/registry/orgs/")) {
    std::lock_guard lock(mutex_);
    // An id that is not a personal account gives no answer instead of a refusal, so that the
    // caller can still look for an organisation of that name. Reading a record needs no account
    // header.
    const auto found = accounts_.find(path.substr(std::string_view("/v1/registry/orgs/").size()));
    if (found == accounts_.end()) return std::nullopt;
    return reply_json(json::encode(sign_org_record(record_of(found->second, issued_at))));
  }

  // Everything below is a signed request, already checked by the server.
  const auto account = request.header("tuq-account");
  if (!account) return std::nullopt;
  {
    // A reset in enrol() leaves the old keys in the account as retired, and this is where a
    // request signed with one of them is stopped. Accounts not held here pass on unchecked. The
    // block ends the lock before the handlers below take it themselves.
    std::lock_guard lock(mutex_);
    const auto own = accounts_.find(*account);
    if (own != accounts_.end() && !signed_by_active_key(request, own->second)) return refuse(401, "not_authorized");
  }

  if (get && path == "/v1/directory") {
    // The query is read from the target. A missing or undecodable address is treated like an
    // unknown one and left to the caller.
    const auto email = query_email(request.target);
    std::lock_guard lock(mutex_);
    const auto found = email ? by_email_.find(json::to_lower_ascii(*email)) : by_email_.end();
    if (found == by_email_.end()) return std::nullopt;  // the service's own directory answers
    return reply_json(json::encode(sign_org_record(record_of(accounts_.at(found->second), issued_at))));
  }
  if (get && path == "/v1/me") {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(*account);
    if (found == accounts_.end()) return refuse(404, "invalid_request");
    const Account& own = found->second;
    return reply_json(json::encode(wire::Account{own.id, own.email, own.issuer, own.created_at}));
  }
  if (post && path == "/v1/me/files") return upload(request, *account);
  if (get && path == "/v1/me/requests") {
    return reply_json(json::encode(pending_requests(*account)));
  }
  if (post && path.starts_with("/v1/me/requests/")) {
    const std::string_view rest = std::string_view(path).substr(std::string_view("/v1/me/requests/").size());
    // Splits at the first slash: "ab12/approve" gives the id "ab12" and the action "approve". In
    // "ab12/approve/x" the action becomes "approve/x", which answer() refuses with 404.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return refuse(404, "invalid_request");
    return answer(*account, rest.substr(0, slash), rest.substr(slash + 1));
  }
  if (post && path == "/v1/personal/release") return release(request, *account);
  if (post && path == "/v1/personal/opened") return opened(request, *account);
  if ((get || post) && path.starts_with("/v1/personal/share/"))
    return share(request, *account, std::string_view(path).substr(std::string_view("/v1/personal/share/").size()));
  return account_route(request, *account);
}

// The key named in the header must be a signing key of the account and still active, so the id of
// its KEM key does not count. Ids are compared as hex text, in the form crypto::to_hex() writes.
// Needs mutex_ held.
bool PersonalService::signed_by_active_key(const RecordedRequest& request, const Account& account) const {
  const auto key_id = request.header("tuq-key-id");
  if (!key_id) return false;
  return std::ranges::any_of(account.keys, [&](const wire::KeyEntry& entry) {
    return entry.kind == crypto::KeyKind::Ed25519MlDsa87SlhDsa && entry.status == wire::KeyStatus::active &&
           crypto::to_hex(entry.key_id) == *key_id;
  });
}

// Presents an account in the shape of an organisation's record, with the account id as org_id and
// the address as display name, so that both kinds can be read the same way. Retired keys are
// included with their status. Needs mutex_ held.
protocol::OrgRecord PersonalService::record_of(const Account& account, std::int64_t issued_at) const {
  protocol::OrgRecord record;
  record.v = protocol::registry_record_version;
  record.org_id = account.id;
  record.display_name = account.email;
  record.idp_issuer = account.issuer;
  record.keys = account.keys;
  record.issued_at = issued_at;
  record.kind = protocol::OrgKind::personal;
  record.account_email = account.email;
  return record;
}

wire::Id PersonalService::new_id() {
  wire::Id id{};
  crypto::system_random().fill(id);
  return id;
}

// ---- codes and accounts ----

RouteReply PersonalService::email_code_request(const RecordedRequest& request) {
  auto body = json::decode<wire::EmailCodeRequest>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable code request");
  // A unique_lock, because the lock has to be given up before the listener is called.
  std::unique_lock lock(mutex_);
  const wire::Id challenge = new_id();
  const auto digits = crypto::system_random().bytes(3);
  // Gives six digits without a leading zero, from 100000 to 999999. Bytes 01 02 03 make 66051 and
  // so the code "166051"; FF FF FF make 16777215, whose remainder 577215 gives "677215".
  const std::string code = std::to_string(100000 + ((digits[0] << 16 | digits[1] << 8 | digits[2]) % 900000));
  const std::string email = json::to_lower_ascii(trim_ascii(body->email));
  // Keyed by challenge, so a second request for the same address does not overwrite the first
  // one's code.
  codes_[crypto::to_hex(challenge)] = IssuedCode{email, code, false};
  last_code_[email] = code;
  // Copied under the lock, since set_code_listener() may replace it while the call below is
  // running.
  const auto listener = code_listener_;
  lock.unlock();
  if (listener) listener(email, code);
  return reply_json(json::encode(wire::EmailCodeResponse{challenge, protocol::unix_seconds_now() + 600}));
}

// Checks without using the code up, so that email_sign_up() can wait for the outcome before it
// decides. The code must belong to this challenge and this address and not be used yet. Needs
// mutex_ held.
bool PersonalService::code_valid(const wire::Id& challenge, std::string_view email, std::string_view code) const {
  const auto issued = codes_.find(crypto::to_hex(challenge));
  // The client trims the address and the code; anything else is the user's typing.
  return issued != codes_.end() && !issued->second.used && issued->second.email == json::to_lower_ascii(email) &&
         issued->second.code == code;
}

// Marks the code instead of removing it; an unknown challenge is ignored.
void PersonalService::use_code(const wire::Id& challenge) {
  if (const auto issued = codes_.find(crypto::to_hex(challenge)); issued != codes_.end()) issued->second.used = true;
}

// Checks and uses up in one step, for callers with no reason to keep the code alive. The caller
// must hold mutex_ across both, or two requests could pass with the same code.
bool PersonalService::take_code(const wire::Id& challenge, std::string_view email, std::string_view code) {
  if (!code_valid(challenge, email, code)) return false;
  use_code(challenge);
  return true;
}

RouteReply PersonalService::email_sign_up(const RecordedRequest& request) {
  auto body = json::decode<wire::EmailSignUpRequest>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable sign-up request");
  std::lock_guard lock(mutex_);
  // A wrong code ends the request before enrol() looks at the address, so this answer does not
  // tell whether an account exists.
  if (!code_valid(body->challenge, body->email, body->code))
    return refuse(400, "invalid_request", "that code is wrong or has expired; ask for a new code");
  // Built with an explicit length, so a password containing a zero byte is kept whole.
  const std::string password(reinterpret_cast<const char*>(body->password.data()), body->password.size());
  std::optional<wire::AccountName> names;
  // Either name being present marks the request as a new account; with neither, enrol() treats it
  // as signing in to an existing one.
  if (body->first_name || body->last_name) names = wire::AccountName{body->first_name, body->last_name};
  RouteReply reply = enrol(body->email, std::string(email_issuer), password, names,
                           {body->signing_public, body->kem_public, body->keys == wire::KeysChoice::reset});
  // The one refusal that asks the person for a next step (restore the
  // backup, or reset the keys) leaves the code usable for that step, as the
  // page sends the same code again; every other answer uses it up, so that
  // one code never serves for guessing passwords.
  const bool asks_next_step =
      reply.status == 409 && reply.body == error_body("invalid_request", keys_on_another_device);
  if (!asks_next_step) use_code(body->challenge);
  return reply;
}

RouteReply PersonalService::provider_sign_up(const RecordedRequest& request) {
  auto body = json::decode<wire::ProviderSignUpRequest>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable sign-up request");
  std::lock_guard lock(mutex_);
  // The issuer must be among the added providers before the token is looked at, so the check is
  // not called for an issuer that is not offered.
  const bool offered = std::ranges::any_of(providers_, [&](const auto& p) { return p.issuer == body->issuer; });
  if (!offered || !token_check_) return refuse(400, "invalid_request", "this sign-in provider is not offered");
  const auto token = token_check_(body->issuer, body->id_token);
  if (!token) return refuse(401, "not_authorized");
  // The token must name exactly the keys this request registers.
  if (token->nonce != protocol::sign_up_nonce(body->signing_public, body->kem_public))
    return refuse(400, "invalid_request", "the sign-in does not match these keys");
  // The address is taken from the accepted token. Without a password or names, enrol() signs in to
  // the account of that address or creates it if there is none.
  return enrol(token->email, body->issuer, std::nullopt, std::nullopt,
               {body->signing_public, body->kem_public, body->reset});
}

// Creates an account or signs in to one, for both kinds of sign-up. An unknown address becomes an
// account, except when a password comes without names. For a known one the checks run in order:
// names, password, then keys. Keys not held yet are refused unless a reset is asked for. Needs
// mutex_ held.
RouteReply PersonalService::enrol(const std::string& email, const std::string& issuer,
                                  const std::optional<std::string>& password,
                                  const std::optional<wire::AccountName>& names, const KeysOffered& keys) {
  auto entries = offered_entries(keys.signing_public, keys.kem_public);
  if (!entries) return refuse(400, "invalid_request", "unusable keys");
  const std::string address = json::to_lower_ascii(email);
  auto existing = by_email_.find(address);
  if (existing == by_email_.end()) {
    // A password without names is an attempt to sign in, and must not create an account from a
    // mistyped address.
    if (password && !names) return refuse(400, "invalid_request", "there is no account for this address");
    Account account;
    // Eight random bytes make 16 hex digits, so an id has 18 characters with its prefix.
    account.id = "u." + crypto::to_hex(crypto::system_random().bytes(8));
    account.email = email;
    account.issuer = issuer;
    account.created_at = protocol::unix_seconds_now();
    account.password = password.value_or("");
    account.keys = std::move(*entries);
    if (names) account.name = *names;
    // The optional can be dereferenced without a check because offered_entries() has already
    // parsed these same bytes.
    server_.add_account_key(
        account.id, *crypto::parse_signing_public_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, keys.signing_public));
    by_email_[address] = account.id;
    // The reply is built before the account is moved into the map, since its strings can't be
    // relied on afterwards.
    const wire::Account reply{account.id, account.email, account.issuer, account.created_at};
    accounts_.emplace(account.id, std::move(account));
    return reply_json(json::encode(reply));
  }
  Account& account = accounts_.at(existing->second);
  // Both offered keys must match an active entry. If one is held and the other is new, or a match
  // is retired, the pair counts as unknown and needs a reset.
  const bool known = std::ranges::all_of(*entries, [&](const wire::KeyEntry& offered) {
    return std::ranges::any_of(account.keys, [&](const wire::KeyEntry& held) {
      return held.status == wire::KeyStatus::active && same_key(held, offered);
    });
  });
  // A new account's sign-up whose reply was lost comes again with its keys
  // and its password: that is the account it made, not another one.
  const bool repeated = known && password && *password == account.password;
  // Comes before the password check, so signing up again with another password is told to sign in,
  // not that the password is wrong.
  if (names && !repeated) return refuse(409, "invalid_request", "this address already has an account: sign in instead");
  // Must stay ahead of the key handling below: a wrong password may neither retire keys nor learn
  // that the account has keys elsewhere.
  if (password && *password != account.password) return refuse(400, "invalid_request", wrong_password);
  if (!known) {
    if (!keys.reset) return refuse(409, "invalid_request", keys_on_another_device);
    // The old keys are retired before the new ones are appended; the other way round the new ones
    // would be retired as well. Old entries stay in the list, so the record still shows them.
    for (wire::KeyEntry& held : account.keys) held.status = wire::KeyStatus::retired;
    for (wire::KeyEntry& offered : *entries) account.keys.push_back(std::move(offered));
    server_.add_account_key(
        account.id, *crypto::parse_signing_public_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, keys.signing_public));
  }
  return reply_json(json::encode(wire::Account{account.id, account.email, account.issuer, account.created_at}));
}

// ---- files ----

RouteReply PersonalService::upload(const RecordedRequest& request, const std::string& account) {
  auto body = json::decode<wire::PersonalUpload>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable upload");
  auto header = core::read_artifact_header(format::ByteSource::from_bytes(body->header_region));
  if (!header) return refuse(400, "invalid_artifact");
  // The sender named inside the artifact must be the account that sent the request, so nobody
  // records a file in another's name.
  if (header->header.sender_org.text() != account) return refuse(403, "not_authorized");
  std::lock_guard lock(mutex_);
  const std::string id = crypto::to_hex(header->header.artifact_id);
  // An artifact id is recorded once; a second upload can't replace the rules or the recipients of
  // the first.
  if (files_.contains(id)) return refuse(409, "invalid_request", "this file is already recorded");
  SentFile file;
  file.sender = account;
  if (const auto own = accounts_.find(account); own != accounts_.end()) file.sender_email = own->second.email;
  // A header without a recipient list names its one recipient in recipient_org, so file.recipients
  // is filled in either case.
  if (header->header.recipients.empty()) {
    file.recipients.push_back(header->header.recipient_org.text());
  } else {
    for (const auto& recipient : header->header.recipients) file.recipients.push_back(recipient.text());
  }
  file.status.artifact_id = header->header.artifact_id;
  file.status.sender = account;
  file.status.sender_email = file.sender_email;
  file.status.created_at = header->header.created_at;
  // The fields named signed_ come from the artifact's header and the rules from the upload's body;
  // they are kept apart because release() and share() consult both.
  file.status.signed_expires_at = header->header.expires_at;
  file.status.rules = body->rules;
  file.status.signed_view_only = header->header.view_only;
  for (const std::string& recipient : file.recipients) {
    wire::RecipientStatus status;
    status.account = recipient;
    // A recipient without an account here is still recorded, just without an address.
    if (const auto found = accounts_.find(recipient); found != accounts_.end()) status.email = found->second.email;
    file.status.recipients.push_back(std::move(status));
  }
  // Encoded before the file is moved into the map, as its status is empty or unspecified after
  // that.
  const std::string reply = json::encode(file.status).value();
  files_.emplace(id, std::move(file));
  return reply_json(reply);
}

// Decides whether a recipient gets the service's share of a file. Unreadable requests and
// unrecorded files are left to the plain release. The checks run in order: recipient, ended
// access, saving a view-only file, the sender's approval; the share is released when none of them
// stops the request.
std::optional<RouteReply> PersonalService::release(const RecordedRequest& request, const std::string& account) {
  auto body = json::decode<wire::PersonalReleaseRequest>(request.body);
  if (!body) return std::nullopt;
  auto header = core::read_artifact_header(format::ByteSource::from_bytes(body->header_region));
  if (!header) return std::nullopt;
  std::unique_lock lock(mutex_);
  const std::string id = crypto::to_hex(header->header.artifact_id);
  const auto found = files_.find(id);
  if (found == files_.end()) return std::nullopt;  // a file never recorded here: the plain release answers
  SentFile& file = found->second;
  const wire::FileRules& rules = file.status.rules;
  const std::int64_t now = protocol::unix_seconds_now();

  // Asked before the file's state, so an account that is not a recipient does not learn whether
  // the file was revoked or has expired.
  if (std::ranges::find(file.recipients, account) == file.recipients.end()) return refuse(403, "not_authorized");
  if (const auto ended = access_ended(file, account, now)) return refuse(403, *ended);

  // Finds this account's request of one kind for this file. The pointer leads into approvals_, so
  // it is good only while the lock is held and the entry is not erased.
  const auto approval_of = [&](wire::RequestKind kind) -> Approval* {
    for (auto& [request_id, approval] : approvals_)
      if (approval.request.kind == kind && approval.request.artifact_id == header->header.artifact_id &&
          approval.request.requester == account)
        return &approval;
    return nullptr;
  };
  // Viewing passes here; saving a view-only file needs a share request, made through share(), that
  // the sender has approved. It does not replace the approval to open asked for below.
  if (body->mode == wire::OpenMode::save && file.status.signed_view_only) {
    const Approval* kept = approval_of(wire::RequestKind::share);
    if (!(kept && kept->state == wire::ShareState::approved)) return refuse(403, "view_only");
  }
  if (rules.require_approval) {
    Approval* approval = approval_of(wire::RequestKind::open);
    // The first release makes the request and later ones find it again, so a client that keeps
    // asking does not fill the sender's list with copies.
    if (approval == nullptr) {
      Approval made;
      made.request.kind = wire::RequestKind::open;
      made.request.request_id = new_id();
      made.request.artifact_id = header->header.artifact_id;
      made.request.requester = account;
      if (const auto own = accounts_.find(account); own != accounts_.end())
        made.request.requester_email = own->second.email;
      made.request.requested_at = now;
      made.request.expires_at = now + approval_wait_;
      made.sender = file.sender;
      // The key can still be read from the request in this call, because std::move is just a cast
      // and the move happens inside emplace.
      approval = &approvals_.emplace(crypto::to_hex(made.request.request_id), std::move(made)).first->second;
    }
    if (approval->state == wire::ShareState::declined) return refuse(403, "declined");
    // Waiting is a successful reply, not a refusal: it carries the request id and its expiry so
    // the client can ask again. An approved request falls through to the release.
    if (approval->state == wire::ShareState::pending) {
      wire::PendingRelease pending{approval->request.request_id, file.sender_email, approval->request.expires_at};
      return reply_json(json::encode<wire::PersonalReleaseResponse, wire::PersonalReleaseResponseCodec>(pending));
    }
  }
  // The share is made without the lock. From here on file, rules and approval must not be touched,
  // since they refer to state that other requests may change; body and header are local.
  lock.unlock();
  auto share = release_share(body->header_region, format::EnvelopeRole::Service, test_service_keys().service_kem_key,
                             body->client_key, body->txn);
  if (!share) return refuse(403, "invalid_artifact");
  wire::ReleasedShare released{std::move(*share), header->header.view_only};
  return reply_json(json::encode<wire::PersonalReleaseResponse, wire::PersonalReleaseResponseCodec>(released));
}

RouteReply PersonalService::opened(const RecordedRequest& request, const std::string& account) {
  auto body = json::decode<wire::OpenedReceipt>(request.body);
  if (!body) return refuse(400, "invalid_request", "unreadable receipt");
  std::lock_guard lock(mutex_);
  const std::string id = crypto::to_hex(body->artifact_id);
  // The first receipt of an account tells when it opened the file.
  if (auto found = files_.find(id); found != files_.end())
    found->second.opened_by.emplace(account, protocol::unix_seconds_now());
  // Kept for repeated receipts and for files not recorded here too, while opened_by keeps the
  // first time: receipts at 100 and 250 leave 100.
  receipts_.push_back({account, id, crypto::to_hex(body->txn)});
  return reply_json(std::string("{}"));
}

// Lets the sender approve or decline a request. One that belongs to another sender gets the same
// 404 as an unknown id, so its existence is not given away.
RouteReply PersonalService::answer(const std::string& account, std::string_view id, std::string_view action) {
  std::lock_guard lock(mutex_);
  const auto found = approvals_.find(std::string(id));
  if (found == approvals_.end() || found->second.sender != account) return refuse(404, "invalid_request");
  // An approval can't let in a requester whose access has ended: it is
  // refused with the reason their open is refused for.
  if (action == "approve") {
    // Asked for approvals alone; a request can be declined even after the requester's access has
    // ended.
    if (const auto ended = request_ended(found->second, protocol::unix_seconds_now())) return refuse(403, *ended);
    found->second.state = wire::ShareState::approved;
  } else if (action == "decline") {
    found->second.state = wire::ShareState::declined;
  } else {
    return refuse(404, "invalid_request");
  }
  return reply_json(json::encode(found->second.request));
}

// Reports where a recipient's wish to save a view-only file stands, and on POST may make the
// request. The approval it records is the one release() looks for in save mode.
RouteReply PersonalService::share(const RecordedRequest& request, const std::string& account,
                                  std::string_view artifact_hex) {
  wire::Id artifact{};
  // 32 hex digits are 16 bytes; other lengths and non-hex text are refused before the lookup.
  if (artifact_hex.size() != 32 || !json::hex_decode_into(artifact_hex, artifact))
    return refuse(404, "invalid_request");
  std::lock_guard lock(mutex_);
  const auto found = files_.find(std::string(artifact_hex));
  if (found == files_.end()) return refuse(404, "invalid_request");
  SentFile& file = found->second;
  if (std::ranges::find(file.recipients, account) == file.recipients.end()) return refuse(403, "not_authorized");

  wire::ShareStatus status;
  status.artifact_id = artifact;
  Approval* approval = nullptr;
  for (auto& [id, candidate] : approvals_)
    if (candidate.request.kind == wire::RequestKind::share && candidate.request.artifact_id == artifact &&
        candidate.request.requester == account)
      approval = &candidate;
  // The order matters: a file that is not view-only needs no request, and one whose rules forbid
  // asking makes none, whatever the method. After that a POST makes a request if there is none or
  // the last was declined; while one is pending or approved it reports that state, as a GET does.
  if (!file.status.signed_view_only) {
    status.state = wire::ShareState::unrestricted;
  } else if (!file.status.rules.allow_share_requests) {
    status.state = wire::ShareState::forbidden;
  } else if (request.method == "POST" && (approval == nullptr || approval->state == wire::ShareState::declined)) {
    const std::int64_t now = protocol::unix_seconds_now();
    Approval made;
    made.request.kind = wire::RequestKind::share;
    made.request.request_id = new_id();
    made.request.artifact_id = artifact;
    made.request.requester = account;
    if (const auto own = accounts_.find(account); own != accounts_.end())
      made.request.requester_email = own->second.email;
    made.request.requested_at = now;
    made.request.expires_at = now + approval_wait_;
    made.sender = file.sender;
    // The declined request is erased first, so that one share request per account and file remains
    // and release() can't find the old answer. The pointer is dangling until the next line sets it
    // anew.
    if (approval != nullptr) approvals_.erase(crypto::to_hex(approval->request.request_id));
    approval = &approvals_.emplace(crypto::to_hex(made.request.request_id), std::move(made)).first->second;
    status.state = wire::ShareState::pending;
    status.expires_at = approval->request.expires_at;
  } else if (approval == nullptr) {
    status.state = wire::ShareState::not_requested;
  } else {
    status.state = approval->state;
    // The expiry is given while the sender's answer is awaited; an approved or declined request is
    // reported without one.
    if (approval->state == wire::ShareState::pending) status.expires_at = approval->request.expires_at;
  }
  return reply_json(json::encode(status));
}

}  // namespace tuq::test
