#pragma once

// Personal accounts against the loopback service: accounts registered with the
// service's registry and directory, each with its device keys in a keychain of
// its own and a configuration folder of its own (one "device" each).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client_fixture.hpp"
#include "common/temp_folder.hpp"
#include "protocol/test_service.hpp"
#include "protocol/test_service_personal.hpp"
#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client::testing {

// The configuration every account of the loopback service starts from.
inline ClientConfig loopback_config(const test::TestService& service) {
  ClientConfig config;
  config.service_url = service.base_url();
  config.registry_key = test::test_registry_fingerprint().hex();
  config.registry_public = crypto::to_hex(service.registry_public_key().encoded());
  config.org_id = "acme";
  config.idp_issuer = "tuq:email";
  config.idp_client_id = "tuq";
  config.dev = true;
  return config;
}

inline ServiceDefaults loopback_defaults(const test::TestService& service) {
  return {service.base_url(), test::test_registry_fingerprint().hex(), true};
}

using DeviceFolder = ::tuq::testing::TempFolder;

// A text member of a JSON object as the service received it.
inline std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  const std::string* text = member != nullptr ? member->as_string() : nullptr;
  return text != nullptr ? *text : "(missing)";
}

// One computer: its keychain and its configuration folder.
struct Device {
  explicit Device(std::string_view label)
      : folder("tuq-" + std::string(label)), store(std::make_shared<MapKeyStore>()) {}
  [[nodiscard]] ConfigPaths paths() const { return {folder.path() / "config.toml", folder.path() / "session.json"}; }

  DeviceFolder folder;
  std::shared_ptr<MapKeyStore> store;
};

// A client of a registered test account whose keys are in the device's keychain.
inline ServiceClient account_client(const test::TestService& service, const test::TestOrg& account, Device& device) {
  ClientConfig config = loopback_config(service);
  config.org_id = account.record.org_id;
  auto signing = store_signing_key_in_keychain(*device.store, config.org_id, *account.signing_key);
  auto kem = store_kem_key_in_keychain(*device.store, config.org_id, *account.kem_key);
  EXPECT_TRUE(signing && kem);
  config.account = AccountConfig{account.record.account_email.value_or(""),
                                 keychain_key_ref_text(config.org_id, signing->key_id), *kem};
  auto client = new_client(device.paths(), std::move(config));
  EXPECT_TRUE(client) << client.error().message();
  return client_with_keystore(std::move(*client), device.store);
}

inline constexpr std::string_view strong_password = "plum-orbit-canyon-47";

inline crypto::SecretBytes secret_text(std::string_view text) { return crypto::SecretBytes(crypto::as_bytes(text)); }

// The loopback service and two devices, with accounts signed up by e-mailed code.
class PersonalAccounts : public ::testing::Test {
 protected:
  // An e-mailed code for the address, as the user would type it.
  EmailSignUpForm form(std::string_view email, std::string_view password, bool names) {
    namespace wire = protocol::wire;
    protocol::ServiceRequest request{protocol::HttpMethod::Post, "/v1/auth/email/code", {}, std::nullopt};
    const std::string body =
        wire::write_body(wire::EmailCodeRequest{std::string(email), wire::CodePurpose::sign_up}).value();
    request.body = crypto::as_bytes(body);
    auto http = *protocol::build_http_client(true);
    auto answer = protocol::fetch_record(http, service.base_url(), request, wire::decode_email_code_response);
    EXPECT_TRUE(answer);
    EmailSignUpForm filled;
    filled.email = std::string(email);
    filled.password = secret_text(password);
    filled.challenge = answer->challenge;
    filled.code = secret_text(" " + service.personal().email_code(email).value_or("") + " ");
    if (names) {
      filled.first_name = "  Ana ";
      filled.last_name = "Lima";
    }
    return filled;
  }

  InstalledAccount sign_up(Device& device, std::string_view email) {
    auto installed = create_account_by_email(device.paths(), device.store, loopback_defaults(service),
                                             form(email, strong_password, true), NewKeys{}, false);
    EXPECT_TRUE(installed) << installed.error().message();
    return std::move(*installed);
  }

  test::TestService service;
  Device ana_device{"ana"};
  Device bob_device{"bob"};
};

}  // namespace tuq::client::testing
