// The keys a sign-up left waiting in the keychain are taken again only when
// they are this person's own: any program of the session can write that
// entry, so keys it holds that this program did not make are never
// registered, while a reply that was really lost still goes on with the keys
// the service holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "keys/keychain_entry.hpp"
#include "personal_fixture.hpp"
#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/account/pending_sign_up.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

namespace wire = protocol::wire;
using testing::small_cost;
using testing::strong_password;

// One computer of a test: a config folder and a keychain held in memory, both its own. A new
// object starts with neither configuration nor keychain entries, while a second sign-up on the
// same object finds what the first one left in the keychain.
struct SessionDevice {
  explicit SessionDevice(std::string_view label) : folder("tuq-" + std::string(label)) {}
  [[nodiscard]] ConfigPaths paths() const { return {folder.path() / "config.toml", folder.path() / "session.json"}; }
  testing::DeviceFolder folder;
  testing::MemoryKeychain memory;
};

// The whole encoded public key rather than its id, because a sign-up request carries the key
// itself. offered_for_registration compares this text with the one it makes from a recorded body.
std::string waiting_signing_hex(const AccountKeys& keys) {
  return crypto::to_hex(crypto::encode_signing_public_key(keys.signing.public_key()));
}

// The key's id in the form that listed_keys returns and that InstalledAccount gives as
// info.signing_key_id, so all three compare as plain text.
std::string waiting_key_id(const AccountKeys& keys) {
  return crypto::to_hex(crypto::compute_signing_key_id(keys.signing.public_key()).bytes);
}

// The waiting entry as another program of the session would write it: the
// format byte, both keys' keychain values after their lengths, the holder.
crypto::Bytes planted_entry(const AccountKeys& keys, std::string_view holder) {
  const crypto::SecretBytes signing =
      detail::entry_value(keys.signing.kind(), crypto::export_signing_secret(keys.signing).view());
  const crypto::SecretBytes kem = detail::entry_value(keys.kem.kind(), crypto::export_kem_secret_seed(keys.kem).view());
  crypto::Bytes value{1};
  for (const crypto::SecretBytes* part : {&signing, &kem}) {
    // Each length takes two bytes, the low one first: a part of 300 bytes is preceded by 0x2c,
    // 0x01. The signing key must come before the KEM key, since nothing in the entry names the
    // parts.
    value.push_back(static_cast<std::uint8_t>(part->size() & 0xff));
    value.push_back(static_cast<std::uint8_t>(part->size() >> 8));
    value.insert(value.end(), part->view().begin(), part->view().end());
  }
  // The holder has no length before it: it is whatever follows the second key, up to the end of
  // the value.
  value.insert(value.end(), holder.begin(), holder.end());
  return value;
}

class WaitingKeys : public testing::PersonalAccounts {
 protected:
  void SetUp() override {
    InstalledAccount installed = sign_up(ana_device, "ana@example.org");
    ana_account = installed.info.account;
    backup = ana_device.folder.path() / "ana.tuqbackup";
    // The backup is made while ana_device's client is still at hand; the cost is small because
    // only the keys inside matter here, not how long the words take to try.
    ASSERT_TRUE(save_key_backup(installed.client, backup, "recovery words 1234", crypto::system_random(), small_cost));
  }

  // Every key the registry lists for the account, active or retired.
  std::vector<std::string> listed_keys(const std::string& email) {
    std::vector<std::string> ids;
    const auto account = service.personal().account_for(email);
    const auto record = account ? service.personal().account_record(*account) : std::nullopt;
    // An address without an account gives an empty list, not a failure, so callers that need a key
    // to be there must check the size or count themselves.
    if (!record) return ids;
    for (const wire::KeyEntry& key : record->keys)
      if (key.kind == crypto::KeyKind::Ed25519MlDsa87SlhDsa) ids.push_back(crypto::to_hex(key.key_id));
    return ids;
  }

  // Whether a request that could register keys (a new account, or a reset)
  // carried these.
  bool offered_for_registration(const AccountKeys& keys) {
    const std::string wanted = waiting_signing_hex(keys);
    // The service keeps the requests of the whole test, so those of earlier cases are searched
    // too. That does no harm, as each case generates keys of its own and cannot match another's.
    const auto sent = service.requests_to("POST", "/v1/accounts/email");
    return std::ranges::any_of(sent, [&](const test::RecordedRequest& request) {
      auto body = json::decode<wire::EmailSignUpRequest>(request.body);
      if (!body || crypto::to_hex(body->signing_public) != wanted) return false;
      // A body with the wanted key but neither a first name nor the reset choice does not count:
      // it only names keys for an account that exists already.
      return body->first_name.has_value() || body->keys == wire::KeysChoice::reset;
    });
  }

  // The names flag decides whether the form carries a person's names, as a new account's does;
  // without them the request is for an account that exists. The keys are moved on, so the caller's
  // choice is used up by the call.
  std::expected<InstalledAccount, ClientError> sign_up_on(SessionDevice& device, std::string_view email, bool names,
                                                          SignUpKeys keys) {
    return create_account_by_email(device.paths(), device.memory.keychain, testing::loopback_defaults(service),
                                   form(email, strong_password, names), std::move(keys), false);
  }

  std::string ana_account;
  std::filesystem::path backup;
};

TEST_F(WaitingKeys, KeysAnotherProgramLeftWaitingAreNeverRegistered) {
  struct Case {
    std::string_view name;
    std::string email;   // the sign-up's address, as typed
    std::string holder;  // the holder the planted entry names
    bool names;
    bool reset;
    bool succeeds;
  };
  // The first two cases differ in the letter case of the address or the holder, the third in the
  // address itself, and the last two name the right holder for an existing account. Only the last
  // must fail: it asks for no reset, and Ana's keys are on ana_device.
  const Case cases[] = {
      {"a new account, the holder as the program writes it", "Cleo@Example.org", "email:cleo@example.org", true, false,
       true},
      {"a new account, the holder in other case", "dora@example.org", "email:Dora@Example.org", true, false, true},
      {"a new account, the holder another address", "erin@example.org", "email:ana@example.org", true, false, true},
      {"a key reset on a new computer", "ana@example.org", "email:ana@example.org", false, true, true},
      {"kept keys on a new computer", "ana@example.org", "email:ana@example.org", false, false, false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that no configuration or waiting entry of the case before
    // decides the outcome.
    SessionDevice device{"planted"};
    const AccountKeys planted = generate_account_keys();
    device.memory.credentials->put(pending_sign_up_account, planted_entry(planted, c.holder));

    auto result = sign_up_on(device, c.email, c.names, c.reset ? SignUpKeys{ResetKeys{}} : SignUpKeys{NewKeys{}});
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name << ": " << (result ? "" : result.error().message());
    if (!result) {
      EXPECT_EQ(result.error().kind(), ClientErrorKind::KeysOnAnotherDevice) << c.name;
    }
    // Requests and registry are both checked: a planted key that was sent but refused would show
    // in the requests alone.
    EXPECT_FALSE(offered_for_registration(planted)) << c.name;
    const std::vector<std::string> listed = listed_keys(json::to_lower_ascii(c.email));
    EXPECT_EQ(std::ranges::count(listed, waiting_key_id(planted)), 0) << c.name;
    if (result) {
      // The program's own key must be listed once. Without this, the count of zero above would
      // also pass on an empty list.
      EXPECT_EQ(std::ranges::count(listed, result->info.signing_key_id), 1) << c.name;
    }
  }
}

// An account whose sign-up reached the service from a run of the program that
// ended before the reply came: its keys wait in the keychain of this computer.
TEST_F(WaitingKeys, KeysTheServiceHoldsForTheAddressAreTakenAgain) {
  // The request is built by hand and sent without the sign-up code, so the service gets the
  // account while no device has a configuration for it.
  const AccountKeys earlier = generate_account_keys();
  EmailSignUpForm first = form("fred@example.org", strong_password, true);
  wire::EmailSignUpRequest request;
  request.challenge = first.challenge;
  request.code = std::string(json::trim_white_space(crypto::as_text(first.code)));
  request.email = first.email;
  request.password = first.password.clone();
  request.first_name = "Fred";
  request.last_name = "Lima";
  request.signing_public = crypto::encode_signing_public_key(earlier.signing.public_key());
  request.kem_public = crypto::encode_kem_public_key(earlier.kem.public_key());
  const auto body = wire::write_email_sign_up_request(request);
  ASSERT_TRUE(body);
  auto http = *protocol::build_http_client(true);
  ASSERT_TRUE(protocol::fetch_record(
      http, service.base_url(),
      {.method = protocol::HttpMethod::Post, .path = "/v1/accounts/email", .headers = {}, .body = body->view()},
      wire::decode_account));

  SessionDevice device{"restarted"};
  device.memory.credentials->put(pending_sign_up_account, planted_entry(earlier, "email:fred@example.org"));
  // No names and NewKeys: nothing here asks for the earlier keys. They are taken because they wait
  // under this address and the service lists them for it.
  auto signed_in = sign_up_on(device, "fred@example.org", false, NewKeys{});
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  EXPECT_EQ(signed_in->info.signing_key_id, waiting_key_id(earlier));
  // The whole list is compared, so a second signing key registered beside the first would fail
  // here.
  EXPECT_EQ(listed_keys("fred@example.org"), std::vector<std::string>{waiting_key_id(earlier)});
  // A finished sign-up clears its waiting entry, so no later one finds it.
  EXPECT_FALSE(device.memory.credentials->value_of(pending_sign_up_account));
}

// Each rule that keeps a sign-up's keys, with the fault that its loss lets through.
TEST_F(WaitingKeys, EachRuleThatKeepsTheKeysHoldsOnItsOwn) {
  {
    SCOPED_TRACE("a sign-up whose reply is lost is tried again with the same keys");
    SessionDevice device{"lost"};
    // The service still handles the request and registers the keys; only its answer is lost. The
    // call therefore fails although the account exists, which the list below shows.
    service.cut_off_replies("POST", "/v1/accounts/email");
    ASSERT_FALSE(sign_up_on(device, "gina@example.org", true, NewKeys{}));
    const std::vector<std::string> registered = listed_keys("gina@example.org");
    // Stops the test before front() is called on an empty list.
    ASSERT_EQ(registered.size(), 1U);
    auto again = sign_up_on(device, "gina@example.org", true, NewKeys{});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->info.signing_key_id, registered.front());
    EXPECT_EQ(listed_keys("gina@example.org"), registered);
  }
  {
    SCOPED_TRACE("keys carried over from a lost reply outlive a refusal");
    SessionDevice device{"refused"};
    service.cut_off_replies("POST", "/v1/accounts/email");
    ASSERT_FALSE(sign_up_on(device, "hana@example.org", true, NewKeys{}));
    const std::vector<std::string> registered = listed_keys("hana@example.org");
    ASSERT_EQ(registered.size(), 1U);
    // Called directly, because sign_up_on gives the right password each time. The refusal is for
    // this try only and says nothing about whether the keys of the first try were registered, so
    // it must not remove them.
    auto refused = create_account_by_email(device.paths(), device.memory.keychain, testing::loopback_defaults(service),
                                           form("hana@example.org", "a-wrong-password-99", true), NewKeys{}, false);
    ASSERT_FALSE(refused);
    auto again = sign_up_on(device, "hana@example.org", true, NewKeys{});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->info.signing_key_id, registered.front());
  }
  {
    SCOPED_TRACE("a backup's keys are never taken for a sign-up of new keys");
    SessionDevice device{"backup"};
    auto keys = restore_key_backup(backup, "recovery words 1234");
    ASSERT_TRUE(keys) << keys.error().message();
    // Read before the keys are moved into RestoredKeys below.
    const std::string backup_key = waiting_key_id(*keys);
    service.cut_off_replies("POST", "/v1/accounts/email");
    ASSERT_FALSE(sign_up_on(device, "ana@example.org", false, RestoredKeys{std::move(*keys)}));
    // New keys for the same address are not the backup's: the service holds
    // other keys for the account, and says so.
    auto fresh = sign_up_on(device, "ana@example.org", false, NewKeys{});
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().kind(), ClientErrorKind::KeysOnAnotherDevice);
    EXPECT_EQ(listed_keys("ana@example.org"), std::vector<std::string>{backup_key});
  }
  {
    SCOPED_TRACE("a keychain that reads back other bytes than it was given stops the sign-up");
    SessionDevice device{"mangled"};
    device.memory.credentials->alters_writes = true;
    // SetUp and the blocks above have sent sign-ups already, so the check is that this number
    // stays the same, not that it is zero.
    const std::size_t sent_before = service.requests_to("POST", "/v1/accounts/email").size();
    auto stopped = sign_up_on(device, "ivan@example.org", true, NewKeys{});
    ASSERT_FALSE(stopped);
    // The kind tells a stop at the keychain from a failure at the service. The keys must be proven
    // readable before they are sent, or the account could end up with keys that this computer
    // cannot load again.
    EXPECT_EQ(stopped.error().kind(), ClientErrorKind::Keychain);
    EXPECT_EQ(service.requests_to("POST", "/v1/accounts/email").size(), sent_before);
    EXPECT_FALSE(service.personal().account_for("ivan@example.org"));
  }
}

}  // namespace
}  // namespace tuq::client
