/*
 * Runs loopback HTTP servers that play the service and an organisation's key agent, with keys
 * derived from fixed labels. LoopbackServer::start installs one handler that checks a request's
 * account signature, logs it, and answers from a script or through the derived class's route.
 * TestService::route tries the personal and admin parts before its own paths; its release returns
 * one share and a signed grant, which TestKeyAgent::route checks before releasing the
 * organisation's share. Handlers run on several threads and share state under mutex_, so a derived
 * class starts serving last in its constructor and stops first in its destructor.
 */
#include "protocol/test_service.hpp"

#include "protocol/test_service_admin.hpp"
#include "protocol/test_service_personal.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/envelope.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/format/container.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::test {

namespace {

namespace wire = protocol::wire;

// A test double must not limp on after a broken setup: it stops the test
// program with the reason.
[[noreturn]] void fail(std::string_view what) {
  // A string_view need not end in a null byte, so its length is passed along.
  std::fprintf(stderr, "test service: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

template <class T, class E>
T take(std::expected<T, E> result, std::string_view what) {
  // Only `what` reaches the message, not the error value, so it has to name the step that failed.
  if (!result) fail(what);
  return std::move(*result);
}

// The label seeds the random source, so a key depends on its label and kind alone. Two keys that
// must differ need different labels.
crypto::SigningSecretKey signing_key_from(std::string_view label, crypto::KeyKind kind) {
  crypto::DeterministicRandom random(crypto::as_bytes(label));
  return take(crypto::generate_signing_secret_key(kind, random), "signing key");
}

crypto::KemSecretKey kem_key_from(std::string_view label) {
  crypto::DeterministicRandom random(crypto::as_bytes(label));
  return take(crypto::generate_kem_secret_key(crypto::KeyKind::MlKem1024P384, random), "kem key");
}

std::string_view text_of(crypto::ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

crypto::Bytes bytes_of(std::string_view text) {
  const auto view = crypto::as_bytes(text);
  return {view.begin(), view.end()};
}

wire::KeyEntry key_entry(crypto::KeyKind kind, crypto::ByteView public_key, crypto::KeyId key_id) {
  wire::KeyEntry entry;
  entry.key_id = key_id.bytes;
  entry.kind = kind;
  entry.public_key.assign(public_key.begin(), public_key.end());
  entry.status = wire::KeyStatus::active;
  return entry;
}

// Collects a sink's bytes into the caller's vector, which outlives the sink.
class VectorOutput final : public format::RawOutput {
 public:
  explicit VectorOutput(crypto::Bytes& bytes) : bytes_(bytes) {}
  // Takes everything it is given and reports the full size, so the packer never sees a short
  // write.
  std::expected<std::size_t, std::error_code> write(crypto::ByteView from) override {
    bytes_.insert(bytes_.end(), from.begin(), from.end());
    return from.size();
  }

 private:
  crypto::Bytes& bytes_;
};

class MemoryInput final : public format::RawInput {
 public:
  // Keeps only a view: the text must outlive the input.
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::error_code> read(crypto::MutableByteView into) override {
    // Near the end the rest is handed over, and after that 0 bytes, which marks the end. Ten bytes
    // read into a buffer of four come as 4, 4, 2 and 0.
    const std::size_t n = std::min(into.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.data() + offset_, n, into.data());
    offset_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t offset_ = 0;
};

// application/x-www-form-urlencoded decoding of one query value.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // An escape needs two characters after the percent sign. A cut-off or non-hex escape is kept
      // as written, so "100%" stays "100%", while "a%2Bb+c" becomes "a+b c".
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = json::hex_decode(text.substr(i + 1, 2));
      if (hex && hex->size() == 1) {
        out.push_back(static_cast<char>((*hex)[0]));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The first pair with the name wins, and names are compared without decoding. A name without "="
// gives an empty value, which differs from the nullopt of a name that isn't there.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // For the last pair `amp` is npos, and substr then takes all that is left.
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return form_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

RouteReply json_reply(std::string body, std::uint16_t status = 200) {
  return {status, std::move(body), "application/json"};
}
// The double's own records always have a JSON form.
RouteReply json_reply(json::Result<std::string> body) { return json_reply(std::move(body).value()); }

// The handler answers 401 on these paths unless the request's signature was found valid, so route
// gets them only after that check. "/v1/me" is matched whole or with a slash, which keeps a path
// like "/v1/menu" out.
bool is_signed_route(std::string_view path) {
  return path == "/v1/me" || path.starts_with("/v1/me/") || path == "/v1/directory" ||
         path.starts_with("/v1/personal/");
}

}  // namespace

// ---- keys and signatures ----

const TestServiceKeys& test_service_keys() {
  // Made once, on first use, even when several threads ask together. The fingerprints that clients
  // are given derive from these keys, so a changed label changes them too.
  static const TestServiceKeys keys{
      signing_key_from("tuq test registry key", crypto::KeyKind::Ed25519MlDsa87SlhDsa),
      kem_key_from("tuq test service kem key"),
      signing_key_from("tuq test grant key", crypto::KeyKind::Ed25519MlDsa87SlhDsa),
      signing_key_from("tuq test release key", crypto::KeyKind::Ed25519MlDsa87SlhDsa),
      "tuq-test-service",
  };
  return keys;
}

crypto::KeyFingerprint test_registry_fingerprint() {
  return crypto::fingerprint_signing_key(test_service_keys().registry_key.public_key());
}

std::string test_release_fingerprint() {
  return crypto::fingerprint_signing_key(test_service_keys().release_key.public_key()).hex();
}

std::int64_t process_start_time() {
  // The first call fixes the value for the rest of the run. Records and files stamped with it keep
  // the same bytes, which lets cached_signature find them again.
  static const std::int64_t start = protocol::unix_seconds_now();
  return start;
}

// Signs each distinct payload once per run and then answers from memory, because the tests ask for
// the same records again and again.
crypto::Bytes cached_signature(const crypto::SigningSecretKey& key, crypto::SignaturePurpose purpose,
                               crypto::ByteView payload) {
  static std::mutex mutex;
  static std::map<crypto::Bytes, crypto::Bytes> cache;
  const crypto::Bytes encoded = crypto::encode_signing_public_key(key.public_key());
  // The purpose is part of the cache key: the same payload signed by the same key for another
  // purpose needs another signature.
  const auto digest = crypto::sha256(
      crypto::concat({encoded, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(&purpose), 1), payload}));
  const crypto::Bytes cache_key(digest.begin(), digest.end());
  {
    // The lock is not held while signing, so that one slow signature doesn't block the others.
    std::lock_guard lock(mutex);
    if (auto found = cache.find(cache_key); found != cache.end()) return found->second;
  }
  crypto::Bytes signature = take(crypto::sign_purpose(key, purpose, payload), "signing");
  std::lock_guard lock(mutex);
  // Two threads may have signed the same payload meanwhile. The first result stays, and both
  // callers return that one.
  return cache.try_emplace(cache_key, std::move(signature)).first->second;
}

// Signs exactly the text given, without parsing it, so a test can also get a valid signature over
// a record that is malformed or has unusual members.
wire::SignedOrgRecord sign_org_record_bytes(std::string record_json) {
  wire::SignedOrgRecord signed_record;
  signed_record.record = bytes_of(record_json);
  signed_record.signature =
      cached_signature(test_service_keys().registry_key, crypto::SignaturePurpose::Registry, signed_record.record);
  return signed_record;
}

wire::SignedOrgRecord sign_org_record(const protocol::OrgRecord& record) {
  return sign_org_record_bytes(json::encode(record).value());
}

wire::SignedServiceRecord sign_service_record_bytes(std::string record_json) {
  wire::SignedServiceRecord signed_record;
  signed_record.record = bytes_of(record_json);
  // Service records use the same key as organisation records but another purpose, so one can't
  // pass for the other.
  signed_record.signature =
      cached_signature(test_service_keys().registry_key, crypto::SignaturePurpose::Service, signed_record.record);
  return signed_record;
}

wire::SignedServiceRecord sign_service_record(const protocol::ServiceRecord& record) {
  return sign_service_record_bytes(json::encode(record).value());
}

wire::SignedReleaseManifest sign_release_manifest_bytes(std::string payload) {
  const crypto::SigningSecretKey& key = test_service_keys().release_key;
  wire::SignedReleaseManifest signed_manifest;
  signed_manifest.payload = bytes_of(payload);
  signed_manifest.signature = cached_signature(key, crypto::SignaturePurpose::ReleaseManifest, signed_manifest.payload);
  // The manifest carries the key it was signed with. That is the release key, not the registry
  // key, and test_release_fingerprint gives the fingerprint to compare it with.
  signed_manifest.public_key = crypto::encode_signing_public_key(key.public_key());
  return signed_manifest;
}

wire::SignedReleaseManifest sign_release_manifest(const protocol::ReleaseManifest& manifest) {
  return sign_release_manifest_bytes(json::encode(manifest).value());
}

// Leaves the personal identity providers out; TestService::route adds them before it signs the
// record.
protocol::ServiceRecord test_service_record(std::int64_t issued_at) {
  const TestServiceKeys& keys = test_service_keys();
  protocol::ServiceRecord record;
  record.v = protocol::registry_record_version;
  record.service_id = keys.service_id;
  record.kem_public = crypto::encode_kem_public_key(keys.service_kem_key.public_key());
  record.grant_public = crypto::encode_signing_public_key(keys.grant_key.public_key());
  record.issued_at = issued_at;
  return record;
}

// ---- organisations ----

TestOrg test_org(std::string org_id) {
  static std::mutex mutex;
  static std::map<std::string, TestOrg> made;
  // Held while the keys are made, so a second caller with the same id waits for them instead of
  // making them again.
  std::lock_guard lock(mutex);
  if (auto found = made.find(org_id); found != made.end()) return found->second;

  // The keys depend only on the id. Copies of the organisation share them through the pointers.
  auto kem_key = std::make_shared<const crypto::KemSecretKey>(kem_key_from("org kem " + org_id));
  auto signing_key = std::make_shared<const crypto::SigningSecretKey>(
      signing_key_from("org signing " + org_id, crypto::suite_signing_kind(crypto::Suite::Tuq2)));
  TestOrg org;
  org.record.v = protocol::registry_record_version;
  org.record.org_id = org_id;
  org.record.display_name = "Test organisation " + org_id;
  org.record.domain = org_id + ".example";
  // A development configuration names hosts on this computer only.
  org.record.idp_issuer = "https://localhost/idp/" + org_id;
  org.record.issued_at = process_start_time();
  const crypto::KemPublicKey& kem_public = kem_key->public_key();
  org.record.keys.push_back(key_entry(kem_public.kind(), kem_public.encoded(), crypto::compute_kem_key_id(kem_public)));
  const crypto::SigningPublicKey& signing_public = signing_key->public_key();
  org.record.keys.push_back(
      key_entry(signing_public.kind(), signing_public.encoded(), crypto::compute_signing_key_id(signing_public)));
  org.kem_key = std::move(kem_key);
  org.signing_key = std::move(signing_key);
  // The caller gets a copy, so changing its record leaves the stored organisation as it was.
  // test_account relies on this.
  return made.try_emplace(org_id, std::move(org)).first->second;
}

TestOrg test_account(std::string account_id, std::string email) {
  TestOrg account = test_org(std::move(account_id));
  // These two fields are what add_org looks at to list the account in the directory. The keys come
  // from the account id, so another address for the same id keeps the same keys.
  account.record.kind = protocol::OrgKind::personal;
  account.record.account_email = std::move(email);
  return account;
}

// ---- protected files ----

core::PackRequest test_pack_request(const TestOrg& sender, const TestOrg& recipient, std::uint64_t size,
                                    std::string_view policy) {
  // The request states the content's size before any content is read, so `size` must be the length
  // of what will be packed. An id or policy name that doesn't parse stops the program through
  // take.
  const TestServiceKeys& keys = test_service_keys();
  return core::PackRequest{
      .suite = crypto::Suite::Tuq2,
      .sender_org = take(format::parse_identifier(sender.record.org_id), "sender id"),
      .signing_key = *sender.signing_key,
      .recipient_org = take(format::parse_identifier(recipient.record.org_id), "recipient id"),
      .recipient_key = recipient.kem_key->public_key(),
      .service_id = take(format::parse_identifier(keys.service_id), "service id"),
      .service_key = keys.service_kem_key.public_key(),
      .policy_ref = take(format::parse_identifier(policy), "policy"),
      .created_at = protocol::unix_seconds_now(),
      .manifest = core::make_single_file_manifest("test.txt", size),
  };
}

void write_test_file(const core::PackRequest& request, std::string_view content, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("creating " + path.string());
  MemoryInput input(content);
  auto packed = core::pack_artifact(request, input, format::ByteSink::to_file(fd), crypto::system_random());
  // Closing can report a write error that came late, so its result counts as well. It is kept
  // aside so that a packing error, the likelier cause, is reported first.
  const bool closed = ::close(fd) == 0;
  take(std::move(packed), "packing " + path.string());
  if (!closed) fail("writing " + path.string());
}

TestArtifact make_test_artifact(const TestOrg& sender, const TestOrg& recipient, std::string_view content,
                                std::string_view policy) {
  core::PackRequest request = test_pack_request(sender, recipient, content.size(), policy);
  // The time is the same for the whole run and the random source is seeded with the content, so
  // equal arguments don't get a different file because of the clock or chance.
  request.created_at = process_start_time();
  MemoryInput input(content);
  TestArtifact artifact;
  crypto::DeterministicRandom random(crypto::as_bytes(content));
  take(core::pack_artifact(request, input, format::ByteSink(std::make_unique<VectorOutput>(artifact.file)), random),
       "packing");
  auto header = take(core::read_artifact_header(format::ByteSource::from_bytes(artifact.file)), "reading header");
  // The region is the fixed preamble plus the header, whose length the preamble part has just
  // told. It is what a release request carries, since release_share needs nothing of the content.
  const std::size_t region = format::preamble_size + header.header_length;
  artifact.header_region.assign(artifact.file.begin(), artifact.file.begin() + static_cast<std::ptrdiff_t>(region));
  artifact.artifact_id = header.header.artifact_id;
  // Checks the new file against the sender's key and, on the way, yields the parsed trailer that
  // is encoded below.
  auto verified =
      take(core::verify_artifact(format::ByteSource::from_bytes(artifact.file),
                                 [&] {
                                   core::TrustStore store;
                                   store.insert(take(format::parse_identifier(sender.record.org_id), "sender id"),
                                                sender.signing_key->public_key());
                                   return store;
                                 }()),
           "verifying");
  artifact.trailer = take(format::encode_trailer(verified.trailer), "trailer");
  return artifact;
}

// Opens the envelope meant for `role` and seals the share anew to the client's key, bound to the
// file's id and this exchange. A failure at any step gives nullopt, which the callers answer with
// 403 "invalid_artifact", so the reply doesn't tell which step it was.
std::optional<wire::SealedShare> release_share(crypto::ByteView header_region, format::EnvelopeRole role,
                                               const crypto::KemSecretKey& key, crypto::ByteView client_key,
                                               crypto::ByteView txn) {
  auto header = core::read_artifact_header(
      format::ByteSource::from_bytes(crypto::Bytes(header_region.begin(), header_region.end())));
  if (!header) return std::nullopt;
  auto share = core::open_envelope(header->header, role, key);
  if (!share) return std::nullopt;
  auto release_key = crypto::parse_kem_public_key(crypto::KeyKind::MlKem1024P384, client_key);
  // The exchange id must be exactly 16 bytes, which is 32 characters in the hex form used for
  // grants and audit entries.
  if (!release_key || txn.size() != 16) return std::nullopt;
  auto sealed = crypto::seal_released_share(core::share_role(role), *release_key, header->header.artifact_id, txn,
                                            share->view(), crypto::system_random());
  if (!sealed) return std::nullopt;
  return wire::SealedShare{std::move(sealed->encapsulated_key), std::move(sealed->ciphertext)};
}

// ---- recorded requests ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The handler stored the names in lower case, so only the wanted name needs converting. When a
  // header is repeated, the first one counts.
  const std::string wanted = json::to_lower_ascii(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

// Without a "?" find gives npos and the whole target is returned. The path is not percent-decoded,
// and scripts, holds and cuts are all keyed by this form.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

ScriptedReply scripted(std::uint16_t status, std::string body, std::chrono::milliseconds delay) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.delay = delay;
  return reply;
}

std::string error_body(std::string_view code, std::optional<std::string_view> detail) {
  json::Writer writer;
  writer.begin_object();
  writer.key("error");
  writer.string(code);
  // A missing detail is left out rather than written as null: either {"error":"invalid_request"}
  // or the same object with a "detail" member after it.
  if (detail) {
    writer.key("detail");
    writer.string(*detail);
  }
  writer.end_object();
  return writer.take();
}

// ---- the loopback server ----

struct LoopbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Replies still to be given, by method and path without the query. The front of each vector goes
  // out first.
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedReply>> scripts;
  std::vector<RecordedRequest> log;
  std::map<std::pair<std::string, std::string>, crypto::SigningPublicKey> account_keys;  // (account, key id hex)
  std::set<std::string> seen_nonces;  // "{account}/{nonce}" of every valid signed request
  // Wakes every handler that waits, be it for a release, a delay or the end of the server. Each
  // one checks its own condition again, so it must be signalled with notify_all.
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::set<std::pair<std::string, std::string>> held_routes;
  // Replies still to be cut off, by method and path.
  std::map<std::pair<std::string, std::string>, int> cut_routes;
  // Sets the Date header only; the freshness of signed requests is judged by the real clock.
  std::optional<std::int64_t> clock;
  std::uint64_t answers_held = 0;        // ever
  std::uint64_t held_when_asked = 0;     // as hold_replies found it
  // A waiting handler compares this with the value it started from, so it goes on after a release
  // even if its route is held again straight away.
  std::uint64_t release_generation = 0;  // one more at each release_held
  mutable std::condition_variable held_changed;
  // Lets start stop waiting as soon as listening has failed, instead of at its deadline.
  std::atomic<bool> listening_ended{false};
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

// Does nothing when a derived class has already stopped the server, as it must: by now that
// class's part, which route uses, is gone.
LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::script(std::string method, std::string path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = impl_->scripts[{std::move(method), std::move(path)}];
  // New replies join the end of the queue, behind those not yet given. Once the queue is empty,
  // the route answers again.
  for (ScriptedReply& reply : replies) queue.push_back(std::move(reply));
}

void LoopbackServer::clear_scripts() {
  std::lock_guard lock(mutex_);
  impl_->scripts.clear();
}

void LoopbackServer::set_clock(std::int64_t now) {
  std::lock_guard lock(mutex_);
  impl_->clock = now;
}

namespace {

// An HTTP date (RFC 9110's IMF-fixdate) of Unix seconds.
std::string http_date(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  // An HTTP date has 29 characters, such as "Thu, 01 Jan 1970 00:00:00 GMT" for 0, so the buffer
  // has room to spare.
  std::array<char, 64> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text.data(), length);
}

}  // namespace

void LoopbackServer::cut_off_replies(std::string method, std::string path, int count) {
  std::lock_guard lock(mutex_);
  // Sets the number left rather than adding to it. It applies to the route's own replies; a
  // scripted one has its own `cut_off`.
  impl_->cut_routes[{std::move(method), std::move(path)}] = count;
}

void LoopbackServer::hold_replies(std::string method, std::string path) {
  std::lock_guard lock(mutex_);
  impl_->held_routes.emplace(std::move(method), std::move(path));
  // Remembers how many answers were held so far, so that wait_for_held reacts only to one held
  // after this call. With 3 held before, it waits for the fourth.
  impl_->held_when_asked = impl_->answers_held;
}

bool LoopbackServer::wait_for_held(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // The wait gives up mutex_, so handlers can go on meanwhile. The result is false when the
  // deadline passes with nothing newly held.
  return impl_->held_changed.wait_for(lock, deadline, [this] { return impl_->answers_held > impl_->held_when_asked; });
}

void LoopbackServer::release_held() {
  {
    std::lock_guard lock(mutex_);
    // Releases all held routes at once: later requests are no longer held, and the new generation
    // frees the handlers already waiting.
    impl_->held_routes.clear();
    ++impl_->release_generation;
  }
  impl_->stopping_changed.notify_all();
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can look through it while the server goes on logging.
  return impl_->log;
}

std::vector<RecordedRequest> LoopbackServer::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& request : impl_->log)
    if (request.method == method && request.path() == path) out.push_back(request);
  return out;
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(mutex_);
  impl_->log.clear();
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  // Connections are told apart by the client's port: three requests over one kept-alive connection
  // count as one. Only requests logged since the last clear_requests are considered.
  for (const RecordedRequest& request : impl_->log) ports.insert(request.remote_port);
  return ports.size();
}

void LoopbackServer::add_account_key(std::string account, const crypto::SigningPublicKey& key) {
  std::lock_guard lock(mutex_);
  // The key id is part of the map's key, so an account can have several keys at once, and adding
  // the same one again changes nothing.
  impl_->account_keys.insert_or_assign({std::move(account), crypto::compute_signing_key_id(key).hex()}, key);
}

void LoopbackServer::remove_account_keys(std::string_view account) {
  std::lock_guard lock(mutex_);
  // The map's key is (account, key id), so this drops all of the account's keys. Its requests are
  // then found to be from an unknown account.
  std::erase_if(impl_->account_keys, [account](const auto& entry) { return entry.first.first == account; });
}

namespace {

// The canonical text rebuilt here on its own terms, so that a fault in the
// client's text shows as a failed check.
std::string rebuild_canonical_text(const RecordedRequest& request, std::string_view time, std::string_view nonce,
                                   std::string_view account, std::string_view key_id) {
  // Seven parts joined by line breaks, with none at the end: method, target with its query, hex
  // SHA-256 of the body, time, nonce, account and key id. A client must use the same order and the
  // exact header values, or its signature fails.
  std::string text = request.method;
  text += '\n';
  text += request.target;
  text += '\n';
  text += crypto::to_hex(crypto::sha256(crypto::as_bytes(request.body)));
  text += '\n';
  text += time;
  text += '\n';
  text += nonce;
  text += '\n';
  text += account;
  text += '\n';
  text += key_id;
  return text;
}

}  // namespace

void LoopbackServer::start(std::uint16_t wanted_port) {
  Impl& impl = *impl_;
  // As the service does: a time far from its clock, or a nonce it has seen
  // from the account before, makes a valid signature worthless.
  const auto check_freshness = [this, &impl](const std::string& account, const std::string& time,
                                             const std::string& nonce) {
    std::int64_t signed_at = 0;
    const auto parsed = std::from_chars(time.data(), time.data() + time.size(), signed_at);
    // The whole text has to be a number; "12ab" parses as 12 but stops early, and so counts as
    // incomplete.
    if (parsed.ec != std::errc() || parsed.ptr != time.data() + time.size()) return SignatureCheck::Incomplete;
    const std::int64_t now = protocol::unix_seconds_now();
    // Both ends belong to the window: a time exactly that many seconds off still passes.
    if (signed_at < now - signed_request_window_seconds || signed_at > now + signed_request_window_seconds)
      return SignatureCheck::Stale;
    std::lock_guard lock(mutex_);
    // Looking and recording are one step under the lock, so of two copies arriving together only
    // one passes. The account is part of the entry, so two accounts may use the same nonce.
    if (!impl.seen_nonces.insert(account + "/" + nonce).second) return SignatureCheck::Replayed;
    return SignatureCheck::Valid;
  };
  // Runs on a pool thread for each request. The signature is judged before the request is logged,
  // so the log holds the result, and the request is logged before any waiting, so a test can see a
  // request whose answer is still held.
  const auto handler = [this, &impl, check_freshness](const httplib::Request& http, httplib::Response& response) {
    RecordedRequest request;
    request.method = http.method;
    request.target = http.target;
    for (const auto& [name, value] : http.headers) request.headers.emplace_back(json::to_lower_ascii(name), value);
    request.body = http.body;
    request.remote_port = http.remote_port;

    const auto account = request.header("tuq-account");
    const auto key_id = request.header("tuq-key-id");
    const auto time = request.header("tuq-time");
    const auto nonce = request.header("tuq-nonce");
    const auto signature = request.header("tuq-signature");
    // A single one of the five headers makes this a signed request, and then all must be there. A
    // request with none of them keeps the signature state it was created with.
    if (account || key_id || time || nonce || signature) {
      if (!account || !key_id || !time || !nonce || !signature || key_id->size() != 32 || nonce->size() != 32) {
        request.signature = SignatureCheck::Incomplete;
      } else {
        std::optional<crypto::SigningPublicKey> key;
        {
          // The key is copied out so that the verification runs without the lock, and so that
          // removing the account's keys meanwhile does no harm.
          std::lock_guard lock(mutex_);
          if (auto found = impl.account_keys.find({*account, *key_id}); found != impl.account_keys.end())
            key = found->second;
        }
        auto signature_bytes = json::base64_decode(*signature);
        if (!key) {
          request.signature = SignatureCheck::UnknownAccount;
        } else if (!signature_bytes) {
          request.signature = SignatureCheck::Incomplete;
        } else {
          const std::string text = rebuild_canonical_text(request, *time, *nonce, *account, *key_id);
          const bool valid = crypto::verify_purpose_signature(*key, crypto::SignaturePurpose::AccountRequest,
                                                              crypto::as_bytes(text), *signature_bytes)
                                 .has_value();
          request.signature = valid ? SignatureCheck::Valid : SignatureCheck::Invalid;
          // Freshness is judged only once the signature holds, so a forged request can't use up a
          // nonce the real client will send.
          if (valid) request.signature = check_freshness(*account, *time, *nonce);
        }
      }
    }

    std::optional<ScriptedReply> scripted;
    {
      // Logging and taking the script are done under one lock, so scripted replies are given out
      // in the order the requests appear in the log.
      std::lock_guard lock(mutex_);
      response.set_header("Date", http_date(impl.clock.value_or(protocol::unix_seconds_now())));
      impl.log.push_back(request);
      auto found = impl.scripts.find({request.method, request.path()});
      // A script comes before the signature check below, so even a request on a signed route
      // without a valid signature gets its scripted reply.
      if (found != impl.scripts.end() && !found->second.empty()) {
        scripted = std::move(found->second.front());
        found->second.erase(found->second.begin());
      }
    }
    // A held answer, scripted or the route's, waits until the next release,
    // whatever is held after it.
    const auto hold_if_asked = [&] {
      std::unique_lock lock(mutex_);
      const std::pair<std::string, std::string> key{request.method, request.path()};
      if (!impl.held_routes.contains(key)) return;
      // Read before waiting: only a release after this moment ends the wait. Stopping the server
      // ends it as well.
      const std::uint64_t generation = impl.release_generation;
      ++impl.answers_held;
      impl.held_changed.notify_all();
      impl.stopping_changed.wait(lock, [&] { return impl.stopping || impl.release_generation != generation; });
    };
    if (scripted) {
      hold_if_asked();
      if (scripted->delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waiting on the condition instead of sleeping lets stop cut the delay short. A release
        // wakes it too, but the predicate sends it back to waiting.
        impl.stopping_changed.wait_for(lock, scripted->delay, [&impl] { return impl.stopping; });
      }
      response.status = scripted->status;
      for (const auto& [name, value] : scripted->headers) response.set_header(name, value);
      if (scripted->cut_off) {
        // A provider that gives up at once ends the chunked body before its closing chunk: the
        // client gets the status and headers, then a broken connection.
        response.set_chunked_content_provider(scripted->content_type,
                                              [](std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      response.set_content(scripted->body, scripted->content_type);
      return;
    }
    RouteReply reply;
    if (is_signed_route(request.path()) && request.signature != SignatureCheck::Valid) {
      reply = json_reply(error_body("not_authorized"), 401);
    } else {
      reply = route(request);
    }
    // The route has already run, so what the request changed is in place while its answer is held,
    // and also when the answer is cut off below.
    hold_if_asked();
    response.status = reply.status;
    const bool cut = [&] {
      std::lock_guard lock(mutex_);
      const auto found = impl.cut_routes.find({request.method, request.path()});
      if (found == impl.cut_routes.end() || found->second == 0) return false;
      // Each cut reply uses up one of the count. At 0 the entry stays but has no effect.
      --found->second;
      return true;
    }();
    if (cut) {
      response.set_chunked_content_provider(reply.content_type, [](std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    response.set_content(reply.body, reply.content_type);
  };
  // Matches line breaks too, which "." would not, so every path of the methods below reaches the
  // handler.
  const std::string any = "[\\s\\S]*";
  impl.server.Get(any, handler);
  impl.server.Post(any, handler);
  impl.server.Put(any, handler);
  impl.server.Patch(any, handler);
  impl.server.Delete(any, handler);
  // Each reply goes out as its head and then its body: with Nagle's wait on,
  // the body waited for the client's delayed acknowledgement of the head,
  // some 40 ms a reply, which no service that answers at once would add.
  impl.server.set_tcp_nodelay(true);
  impl.server.set_keep_alive_max_count(1000);
  impl.server.set_keep_alive_timeout(5);
  // A connection occupies its thread for as long as it is open, also while an answer is held, so a
  // test with more than 16 open at once would find the rest waiting.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // 0 asks for any free port; another number is taken as it is, and the program stops if that port
  // can't be had.
  if (wanted_port != 0) {
    if (!impl.server.bind_to_port("127.0.0.1", wanted_port))
      fail("cannot bind 127.0.0.1:" + std::to_string(wanted_port) + " (is the port in use?)");
    port_ = wanted_port;
  } else {
    const int port = impl.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) fail("cannot bind a loopback port");
    port_ = static_cast<std::uint16_t>(port);
  }
  // The port is bound already, so base_url is right from here on. listen_after_bind returns only
  // when serving ends or fails.
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    impl.listening_ended = true;
  });
  // Seconds for the server's thread to start, however busy the machine; then
  // a clear failure rather than a test that hangs until its time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!impl.server.is_running() && !impl.listening_ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl.server.is_running()) fail("cannot serve on the loopback port");
  // httplib keeps what it reads requests with (its list of methods) in
  // function statics, made by the first request a worker reads. One request
  // answered here, before any test sends one, makes them before the workers
  // that read them later: made by an uninstrumented library while another
  // worker reads them, they read to ThreadSanitizer as a race. It has no
  // handler, and is in no log.
  httplib::Client first("127.0.0.1", port_);
  static_cast<void>(first.Options("/"));
}

void LoopbackServer::stop() {
  // True before start and after an earlier stop, so calling this more than once is harmless.
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set before the server is stopped: a handler waiting on a hold or a delay would otherwise
    // keep its pool thread, and the join below would not come to an end.
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

// ---- the service ----

namespace {

// The header of a file's header region, as the service reads it.
auto read_header(crypto::ByteView header_region) {
  return core::read_artifact_header(
      format::ByteSource::from_bytes(crypto::Bytes(header_region.begin(), header_region.end())));
}

bool release_token_accepted(std::mutex& mutex, const std::string& bearer_token, const ReleaseTokenCheck& check,
                            const std::string& id_token, crypto::ByteView client_key, crypto::ByteView txn) {
  ReleaseTokenCheck judge;
  std::string expected;
  {
    // Copied under the lock and called without it, so a slow check doesn't hold up other requests.
    std::lock_guard lock(mutex);
    judge = check;
    expected = bearer_token;
  }
  // A check that is set decides alone, and the fixed token then counts for nothing.
  return judge ? judge(id_token, client_key, txn) : id_token == expected;
}

}  // namespace

// Reads the middle part of a token and leaves the signature part unread; release calls it only
// after the token has been accepted.
std::optional<TokenClaims> read_token_claims(std::string_view id_token) {
  const auto first = id_token.find('.');
  // Two dots are needed. In "aa.bb.cc" they are at 2 and 5, so the payload starts at 3 and is 5 -
  // 2 - 1 = 2 characters long.
  const auto second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = json::base64url_decode(id_token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = json::parse_value(text_of(*payload));
  if (!claims || claims->as_object() == nullptr) return std::nullopt;
  const json::Value* sub = claims->find("sub");
  // The subject is the one claim that must be there as a string. Groups that aren't strings are
  // skipped, and an `acr` of another type counts as missing.
  if (sub == nullptr || sub->as_string() == nullptr) return std::nullopt;
  TokenClaims out;
  out.subject = *sub->as_string();
  if (const json::Value* groups = claims->find("groups"); groups != nullptr && groups->as_array() != nullptr) {
    for (const json::Value& group : *groups->as_array())
      if (group.as_string() != nullptr) out.groups.push_back(*group.as_string());
  }
  if (const json::Value* acr = claims->find("acr"); acr != nullptr && acr->as_string() != nullptr)
    out.acr = *acr->as_string();
  return out;
}

bool policy_allows(const wire::Policy& policy, const TokenClaims& claims, std::int64_t created_at, std::int64_t now) {
  // Being named as a user or belonging to one listed group is enough. Every condition after that
  // must hold as well, and a policy that lists nobody admits nobody.
  const bool listed = std::ranges::find(policy.allow_users, claims.subject) != policy.allow_users.end();
  const bool in_group = std::ranges::any_of(claims.groups, [&](const std::string& group) {
    return std::ranges::find(policy.allow_groups, group) != policy.allow_groups.end();
  });
  if (!listed && !in_group) return false;
  // An empty list asks for nothing; otherwise a token without `acr` is refused.
  if (!policy.require_acr.empty() &&
      (!claims.acr || std::ranges::find(policy.require_acr, *claims.acr) == policy.require_acr.end()))
    return false;
  // The start belongs to the period and the end does not: with 100 and 200, the times 100 to 199
  // are allowed and 200 is refused.
  if (policy.not_before && now < *policy.not_before) return false;
  if (policy.not_after && now >= *policy.not_after) return false;
  // Counted from the file's creation. For a file made at 1000 with a maximum of 60, 1060 is still
  // allowed and 1061 is not.
  if (policy.max_age_secs && now - created_at > *policy.max_age_secs) return false;
  return true;
}

TestService::TestService() : TestService(0) {}

TestService::TestService(std::uint16_t port)
    : personal_(std::make_unique<PersonalService>(*this)), admin_(std::make_unique<AdminService>()) {
  static_cast<void>(test_service_keys());  // made before serving: the first request must not wait for them
  // Comes last because a request may reach route as soon as the port is open, and route uses the
  // personal and admin parts.
  start(port);
}

PersonalService& TestService::personal() { return *personal_; }
AdminService& TestService::admin() { return *admin_; }

// Stops here and not only in the base class, since running handlers still use members that are
// destroyed right after this body.
TestService::~TestService() { stop(); }

const crypto::SigningPublicKey& TestService::registry_public_key() const {
  return test_service_keys().registry_key.public_key();
}

void TestService::add_org(const TestOrg& org) {
  {
    std::lock_guard lock(mutex_);
    orgs_.insert_or_assign(org.record.org_id, org);
    // Addresses are stored in lower case, and the directory route lowers the one it is asked for,
    // so letter case doesn't matter.
    if (org.record.kind == protocol::OrgKind::personal && org.record.account_email)
      directory_.insert_or_assign(json::to_lower_ascii(*org.record.account_email), org.record.org_id);
  }
  // Stays outside the block: add_account_key locks the same mutex, which can't be locked twice by
  // one thread. The key lets the organisation's signed requests be verified.
  add_account_key(org.record.org_id, org.signing_key->public_key());
}

void TestService::set_issued_at(std::int64_t issued_at) {
  std::lock_guard lock(mutex_);
  // Once set, this time is used as it is, however old, and the refreshing below no longer applies.
  issued_at_ = issued_at;
}

namespace {

// How long a record the service hands out stays fresh, at the least.
constexpr std::int64_t served_records_stay_fresh = 600;

}  // namespace

// The caller must hold mutex_. The time is kept for as long as it can be, because each change
// gives every record new bytes and so a new signature to make.
std::int64_t TestService::refreshed_issued_at(std::int64_t now) {
  // If the maximum age were 3600 seconds, a time would be kept up to an age of 3000 and replaced
  // after that, leaving every record at least 600 seconds.
  if (now - default_issued_at_ > protocol::max_record_age_seconds - served_records_stay_fresh) {
    default_issued_at_ = now;
  }
  return default_issued_at_;
}

std::int64_t TestService::default_issued_at(std::int64_t now) {
  std::lock_guard lock(mutex_);
  return refreshed_issued_at(now);
}

// Fills the signature cache ahead of time, so that a test's first requests don't wait for signing.
// The results last until the issue time or a record changes.
void TestService::sign_records() {
  std::vector<std::string> paths = {"/v1/service/record"};
  {
    std::lock_guard lock(mutex_);
    // Only the paths are collected under the lock, because route locks the mutex itself.
    for (const auto& [org_id, org] : orgs_) paths.push_back("/v1/registry/orgs/" + org_id);
  }
  // The routes themselves, so that what is signed is what they will serve.
  for (std::string& path : paths) {
    RecordedRequest request;
    request.method = "GET";
    request.target = std::move(path);
    // Calls route directly, past the handler, so these requests appear in no log and use up no
    // script.
    static_cast<void>(route(request));
  }
}

void TestService::set_release_manifest(wire::SignedReleaseManifest manifest) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
}

void TestService::set_pending_rounds(int rounds) {
  std::lock_guard lock(mutex_);
  // How often personal_release says "pending" for one exchange before it gives the share.
  pending_rounds_ = rounds;
}

void TestService::set_bearer_token(std::string token) {
  std::lock_guard lock(mutex_);
  bearer_token_ = std::move(token);
}

void TestService::set_token_subject(TokenSubject subject) {
  std::lock_guard lock(mutex_);
  token_subject_ = std::move(subject);
}

void TestService::set_release_token_check(ReleaseTokenCheck check) {
  std::lock_guard lock(mutex_);
  // An empty function puts the fixed token back in force; the same goes for set_bearer_check.
  release_token_check_ = std::move(check);
}

void TestService::set_bearer_check(BearerCheck check) {
  std::lock_guard lock(mutex_);
  bearer_check_ = std::move(check);
}

namespace {

// The token of an "Authorization: Bearer" header.
std::optional<std::string> bearer_token_of(const RecordedRequest& request) {
  constexpr std::string_view scheme = "Bearer ";
  const auto header = request.header("authorization");
  // The scheme must be written exactly so, with one space; "bearer" in lower case counts as no
  // token.
  if (!header || !header->starts_with(scheme)) return std::nullopt;
  return header->substr(scheme.size());
}

}  // namespace

bool bearer_accepted(const RecordedRequest& request, const std::string& token, const BearerCheck& check) {
  const auto presented = bearer_token_of(request);
  // `presented` is an optional, so a request without the header never equals the token, not even
  // an empty one.
  if (!check) return presented == token;
  return presented && check(*presented);
}

RouteReply TestService::route(const RecordedRequest& request) {
  const TestServiceKeys& keys = test_service_keys();
  const std::string path = request.path();
  std::unique_lock lock(mutex_);
  // Read once, so the whole request works with one issue time. A time set by the test comes before
  // the refreshed one.
  const std::int64_t issued_at = issued_at_ ? *issued_at_ : refreshed_issued_at(protocol::unix_seconds_now());
  // A bearer check runs with mutex_ held here, so it must not call a method of this service that
  // locks it.
  const bool bearer_ok = bearer_accepted(request, bearer_token_, bearer_check_);
  // Has to be released before the calls below, since subject_of and revoke_artifact lock the mutex
  // themselves.
  lock.unlock();
  if (auto personal = personal_->route(request, issued_at)) return std::move(*personal);
  // Revoking a recorded file is the service's own, for administered organisations too.
  if (request.method == "POST" && path.starts_with("/v1/admin/orgs/") && path.ends_with("/revoke") &&
      path.find("/artifacts/") != std::string::npos)
    return revoke_artifact(request);
  // Only an accepted token is asked for its subject, so the admin part never gets a name from a
  // refused one.
  const auto token = bearer_ok ? bearer_token_of(request) : std::nullopt;
  if (auto admin = admin_->route(request, bearer_ok, token ? subject_of(*token) : std::nullopt))
    return std::move(*admin);
  // Taken again for the organisations, the directory and the manifest. The branches that sign a
  // record release it first, because a signature not yet cached takes time.
  lock.lock();

  if (request.method == "GET" && path == "/v1/service") {
    wire::ServiceInfo info;
    info.service_id = keys.service_id;
    info.kem_public = crypto::encode_kem_public_key(keys.service_kem_key.public_key());
    info.grant_public = crypto::encode_signing_public_key(keys.grant_key.public_key());
    info.registry_public = crypto::encode_signing_public_key(keys.registry_key.public_key());
    info.registry_fingerprint = test_registry_fingerprint().bytes;
    return json_reply(json::encode(info));
  }
  if (request.method == "GET" && path == "/v1/service/record") {
    lock.unlock();
    protocol::ServiceRecord record = test_service_record(issued_at);
    // Added before signing, so the signature covers the providers too.
    record.personal_idps = personal_->providers();
    return json_reply(json::encode(sign_service_record(record)));
  }
  if (request.method == "GET" && path.starts_with("/v1/registry/orgs/")) {
    const std::string org_id = path.substr(std::string_view("/v1/registry/orgs/").size());
    // An organisation administered here is served as its administrators left it.
    if (auto administered = admin_->registry_record(org_id)) {
      lock.unlock();
      administered->issued_at = issued_at;
      return json_reply(json::encode(sign_org_record(*administered)));
    }
    const auto found = orgs_.find(org_id);
    if (found == orgs_.end()) return json_reply(error_body("invalid_request"), 404);
    protocol::OrgRecord record = found->second.record;
    // The stored issue time is replaced in the copy, so a record added long ago is still served as
    // fresh; it then needs a signature over the new bytes.
    record.issued_at = issued_at;
    lock.unlock();
    return json_reply(json::encode(sign_org_record(record)));
  }
  if (request.method == "GET" && path == "/v1/directory") {
    const auto email = query_value(request.target, "email");
    // A query without an address ends up the same way as an unknown address, with 404.
    const auto found = email ? directory_.find(json::to_lower_ascii(*email)) : directory_.end();
    if (found == directory_.end()) return json_reply(error_body("invalid_request", "no account for this address"), 404);
    // at() finds the entry because add_org writes the organisation and its address under one lock.
    protocol::OrgRecord record = orgs_.at(found->second).record;
    record.issued_at = issued_at;
    lock.unlock();
    return json_reply(json::encode(sign_org_record(record)));
  }
  if (request.method == "GET" && path == "/v1/updates/manifest") {
    if (!manifest_) return json_reply(error_body("unavailable"), 404);
    return json_reply(json::encode(*manifest_));
  }
  // The functions below lock for themselves, so the mutex must be free here.
  lock.unlock();
  if (request.method == "POST" && path == "/v1/artifacts") return record_artifact(request);
  if (request.method == "POST" && path == "/v1/release") return release(request);
  if (request.method == "POST" && path == "/v1/personal/release") return personal_release(request);
  return json_reply(error_body("invalid_request"), 404);
}

// Checks in a fixed order: body, token, revocation, policy, then the envelope itself. The first
// failure decides the reply, so a revoked file is reported as revoked even to a user the policy
// would refuse.
RouteReply TestService::release(const RecordedRequest& request) {
  auto body = json::decode<wire::ReleaseRequest>(request.body);
  if (!body) return json_reply(error_body("invalid_request", "unreadable release request"), 400);
  // The organisation user's ID token travels in the body, bound to this exchange.
  if (!release_token_accepted(mutex_, bearer_token_, release_token_check_, body->id_token, body->client_key, body->txn))
    return json_reply(error_body("not_authorized"), 401);
  // An unreadable header doesn't end the request here. It skips the revocation and policy checks,
  // and release_share then fails on the same bytes, which gives "invalid_artifact".
  const auto header = read_header(body->header_region);
  const std::string artifact_id = header ? crypto::to_hex(header->header.artifact_id) : std::string();
  const std::string sender_org = header ? std::string(header->header.sender_org.text()) : std::string();
  bool revoked;
  {
    std::lock_guard lock(mutex_);
    revoked = header && revoked_.contains(artifact_id);
  }
  if (revoked) {
    // Filed under the sender's organisation, which is the one that can revoke the file.
    audit(sender_org, "revoked_artifact_access", subject_of(body->id_token), artifact_id, crypto::to_hex(body->txn));
    return json_reply(error_body("expired_or_revoked"), 403);
  }
  // The recipient organisation's policy, when that organisation is
  // administered here: a policy it does not have lets nobody in.
  if (header) {
    const std::string recipient_org(header->header.recipient_org.text());
    // No result means that the organisation isn't administered here, and its files are then
    // released without a policy check.
    if (const auto policies = admin_->policies(recipient_org)) {
      const std::string policy_name(header->header.policy_ref.text());
      const auto policy = policies->find(policy_name);
      const auto claims = read_token_claims(body->id_token);
      // The order matters: the policy and the claims are looked into only after both are known to
      // exist.
      const bool allowed = policy != policies->end() && claims &&
                           policy_allows(policy->second, *claims, header->header.created_at,
                                         static_cast<std::int64_t>(std::time(nullptr)));
      if (!allowed) {
        // The reason tells a policy that doesn't exist from one that refused the user, while the
        // client gets the same 403 for both.
        audit(sender_org, "authorization_failure", subject_of(body->id_token), artifact_id, crypto::to_hex(body->txn),
              policy == policies->end() ? "no policy \"" + policy_name + "\"" : "policy \"" + policy_name + "\"");
        return json_reply(error_body("not_authorized"), 403);
      }
    }
  }
  const TestServiceKeys& keys = test_service_keys();
  // This is only the service's share. The one for the recipient organisation comes from
  // TestKeyAgent, which opens the other envelope of the same header.
  auto share = release_share(body->header_region, format::EnvelopeRole::Service, keys.service_kem_key, body->client_key,
                             body->txn);
  if (!share) return json_reply(error_body("invalid_artifact"), 403);
  // Written after the share has been sealed, so a request that fails on the envelope leaves no
  // entry saying it was authorised.
  audit(sender_org, "decryption_authorized", subject_of(body->id_token), artifact_id, crypto::to_hex(body->txn));
  // The grant the key agent checks: the file and exchange it allows, signed
  // with the short form so that it costs little.
  wire::ReleaseResponse response;
  response.share = std::move(*share);
  // The exchange id as 32 hex characters. TestKeyAgent compares it with the id in its own request,
  // so a grant is of no use for another exchange.
  response.grant.payload = bytes_of(crypto::to_hex(body->txn));
  response.grant.signature =
      take(crypto::sign_purpose(keys.grant_key, crypto::SignaturePurpose::Grant, response.grant.payload), "grant");
  response.grant.key_id = crypto::compute_signing_key_id(keys.grant_key.public_key()).bytes;
  return json_reply(json::encode(response));
}

bool TestService::bearer_ok(const RecordedRequest& request) {
  std::string token;
  BearerCheck check;
  {
    std::lock_guard lock(mutex_);
    token = bearer_token_;
    // Both are copied together, so the token and the check belong to the same moment, and the
    // check runs without the lock.
    check = bearer_check_;
  }
  return bearer_accepted(request, token, check);
}

// Locks mutex_, so no caller may hold it. Without a function set by the test there is no subject,
// and audit entries then name nobody.
std::optional<std::string> TestService::subject_of(std::string_view token) const {
  TokenSubject subject;
  {
    std::lock_guard lock(mutex_);
    subject = token_subject_;
  }
  return subject ? subject(token) : std::nullopt;
}

// Puts the entry into the log of `org_id`, which the admin part keeps. The callers have released
// mutex_ by then.
void TestService::audit(const std::string& org_id, std::string event, std::optional<std::string> subject,
                        std::string artifact_id, std::optional<std::string> txn, std::optional<std::string> reason) {
  wire::AuditEntry entry;
  entry.at = static_cast<std::int64_t>(std::time(nullptr));
  entry.event = std::move(event);
  entry.subject = std::move(subject);
  entry.artifact_id = std::move(artifact_id);
  entry.txn = std::move(txn);
  entry.reason = std::move(reason);
  admin_->append_audit(org_id, std::move(entry));
}

// The sender's signed-in user records the file: its id and sender organisation.
RouteReply TestService::record_artifact(const RecordedRequest& request) {
  if (!bearer_ok(request)) return json_reply(error_body("not_authorized"), 401);
  auto body = json::decode<wire::ArtifactRegistration>(request.body);
  if (!body) return json_reply(error_body("invalid_request", "unreadable registration"), 400);
  auto header = read_header(body->header_region);
  if (!header) return json_reply(error_body("invalid_artifact"), 400);
  std::lock_guard lock(mutex_);
  // The sender is taken from the file's header, not from the request's token. revoke_artifact
  // later compares the organisation in its path with this entry.
  recorded_[crypto::to_hex(header->header.artifact_id)] = std::string(header->header.sender_org.text());
  return json_reply(std::string("{}"));
}

// "/v1/admin/orgs/{org}/artifacts/{id}/revoke": only a file that organisation
// recorded as its sender.
RouteReply TestService::revoke_artifact(const RecordedRequest& request) {
  if (!bearer_ok(request)) return json_reply(error_body("not_authorized"), 401);
  const std::string path = request.path();
  constexpr std::string_view prefix = "/v1/admin/orgs/";
  constexpr std::string_view middle = "/artifacts/";
  constexpr std::string_view suffix = "/revoke";
  // Keeps the subtraction below from wrapping round on a path so short that the prefix and the
  // suffix overlap.
  if (path.size() < prefix.size() + suffix.size()) return json_reply(error_body("invalid_request"), 404);
  // What is left between prefix and suffix: "/v1/admin/orgs/acme/artifacts/ab12/revoke" gives
  // "acme/artifacts/ab12", which splits into "acme" and "ab12".
  const std::string_view rest =
      std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  const auto split = rest.find(middle);
  if (split == std::string_view::npos) return json_reply(error_body("invalid_request"), 404);
  const std::string org(rest.substr(0, split));
  const std::string id(rest.substr(split + middle.size()));
  {
    std::lock_guard lock(mutex_);
    const auto found = recorded_.find(id);
    // An unknown file and a file of another organisation get the same reply, so the caller can't
    // tell which it was.
    if (found == recorded_.end() || found->second != org)
      return json_reply(error_body("invalid_request", "no such file of this organization"), 404);
    // The id must be in the hex form that record_artifact stored, as release looks it up in that
    // form too.
    revoked_.insert(id);
  }
  const auto token = bearer_token_of(request);
  audit(org, "artifact_revoked", token ? subject_of(*token) : std::nullopt, id, std::nullopt);
  return json_reply(std::string("{}"));
}

// The path lies under "/v1/personal/", so the handler has already refused requests without a valid
// account signature.
RouteReply TestService::personal_release(const RecordedRequest& request) {
  auto body = json::decode<wire::PersonalReleaseRequest>(request.body);
  if (!body) return json_reply(error_body("invalid_request", "unreadable release request"), 400);
  const std::string txn = crypto::to_hex(body->txn);
  {
    std::lock_guard lock(mutex_);
    // Starts at 0 for an exchange not seen before. With two pending rounds, the first two requests
    // for an exchange get "pending" and the third gets the share; another exchange counts from the
    // start.
    int& seen = pending_seen_[txn];
    if (seen < pending_rounds_) {
      ++seen;
      wire::PendingRelease pending;
      pending.request_id = body->txn;
      // An hour after the run's start time, so the answer is the same however often it is asked
      // for.
      pending.expires_at = process_start_time() + 3600;
      return json_reply(json::encode<wire::PersonalReleaseResponse, wire::PersonalReleaseResponseCodec>(pending));
    }
  }
  auto share = release_share(body->header_region, format::EnvelopeRole::Service, test_service_keys().service_kem_key,
                             body->client_key, body->txn);
  if (!share) return json_reply(error_body("invalid_artifact"), 403);
  wire::ReleasedShare released;
  released.share = std::move(*share);
  // Repeats what the client asked for: a request to view gets a share marked as view only.
  released.view_only = body->mode == wire::OpenMode::view;
  return json_reply(json::encode<wire::PersonalReleaseResponse, wire::PersonalReleaseResponseCodec>(released));
}

// ---- the key agent ----

TestKeyAgent::TestKeyAgent(TestOrg org, std::uint16_t port) : org_(std::move(org)) {
  // Makes the shared keys before serving, since the release route needs the grant key and the
  // first request shouldn't wait for it.
  static_cast<void>(test_service_keys());
  start(port);
}

// Ends the handlers before org_ and the lists they read are destroyed.
TestKeyAgent::~TestKeyAgent() { stop(); }

void TestKeyAgent::set_bearer_token(std::string token) {
  std::lock_guard lock(mutex_);
  bearer_token_ = std::move(token);
}

void TestKeyAgent::set_release_token_check(ReleaseTokenCheck check) {
  std::lock_guard lock(mutex_);
  release_token_check_ = std::move(check);
}

void TestKeyAgent::set_bearer_check(BearerCheck check) {
  std::lock_guard lock(mutex_);
  bearer_check_ = std::move(check);
}

void TestKeyAgent::add_key(const crypto::KemPublicKey& key) {
  std::lock_guard lock(mutex_);
  // The key is only advertised in the agent's list. Releases go on using the organisation's own
  // key.
  extra_keys_.push_back({crypto::compute_kem_key_id(key).bytes, key.kind()});
}

RouteReply TestKeyAgent::route(const RecordedRequest& request) {
  const std::string path = request.path();
  if (request.method == "GET" && path == "/v1/agent/keys") {
    wire::AgentKeys keys;
    keys.org_id = org_.record.org_id;
    const crypto::KemPublicKey& kem_public = org_.kem_key->public_key();
    // The organisation's own key comes first in the list, followed by those added by the test.
    keys.keys.push_back({crypto::compute_kem_key_id(kem_public).bytes, kem_public.kind()});
    {
      std::lock_guard lock(mutex_);
      keys.keys.insert(keys.keys.end(), extra_keys_.begin(), extra_keys_.end());
    }
    return json_reply(json::encode(keys));
  }
  if (request.method != "POST" || path != "/v1/agent/release") return json_reply(error_body("invalid_request"), 404);
  auto body = json::decode<wire::AgentReleaseRequest>(request.body);
  if (!body) return json_reply(error_body("invalid_request", "unreadable release request"), 400);
  // The agent judges the token by its own settings, so a test has to set the token or the check
  // here as well as on the service.
  if (!release_token_accepted(mutex_, bearer_token_, release_token_check_, body->id_token, body->client_key, body->txn))
    return json_reply(error_body("not_authorized"), 401);
  const crypto::SigningPublicKey& grant_key = test_service_keys().grant_key.public_key();
  // Two things must hold: the service's grant key signed the payload for the Grant purpose, and
  // the payload names this request's exchange. A correctly signed grant from another exchange
  // fails on the second.
  const bool granted = crypto::verify_purpose_signature(grant_key, crypto::SignaturePurpose::Grant, body->grant.payload,
                                                        body->grant.signature)
                           .has_value() &&
                       text_of(body->grant.payload) == crypto::to_hex(body->txn);
  if (!granted) return json_reply(error_body("not_authorized"), 403);
  // Opens the envelope for the recipient organisation with this agent's key, so a file packed for
  // another organisation ends in "invalid_artifact" even with a good token and grant.
  auto share = release_share(body->header_region, format::EnvelopeRole::RecipientOrganization, *org_.kem_key,
                             body->client_key, body->txn);
  if (!share) return json_reply(error_body("invalid_artifact"), 403);
  wire::AgentReleaseResponse response;
  response.share = std::move(*share);
  return json_reply(json::encode(response));
}

}  // namespace tuq::test
