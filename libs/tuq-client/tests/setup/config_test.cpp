/*
 * Checks the configuration in memory, without files: text is read into a ClientConfig, written
 * back to text, and judged by validation. The reader settles only the form, that is keys, types
 * and missing fields, while validation looks at the values, so a text can read well and still be
 * refused later. Most validation cases start from a valid company or personal configuration and
 * change it before the check. The messages are mostly compared in full, because users see them, so
 * a change of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_fixture.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/setup/config_toml.hpp"

namespace tuq::client {
namespace {

using testing::company_config;
using testing::personal_config;

// The text ends in a line feed and opens no table, so a test can append further root keys or a
// table directly.
constexpr std::string_view required_keys =
    "service_url = \"https://s.example\"\nregistry_key = \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\norg_id = \"acme\"\n"
    "idp_issuer = \"https://i.example\"\nidp_client_id = \"c\"\n";

// The reader's message lists the keys in this order and is compared whole, so a new root key has
// to be added here at the same place.
const std::string root_list =
    "one of `service_url`, `registry_key`, `registry_public`, `org_id`, `idp_issuer`, `idp_client_id`, "
    "`group_claim`, `dev`, `default_output_dir`, `idp_client_secret`, `account`";

TEST(ConfigToml, OnlyRequiredKeysTakeTheDefaults) {
  auto config = read_client_config_toml(required_keys);
  ASSERT_TRUE(config) << config.error().text;
  // An absent registry_public becomes an empty string and not an error, so older files can still
  // be read and the user can be told what to do.
  EXPECT_EQ(config->registry_public, "");
  EXPECT_EQ(config->group_claim, "groups");
  EXPECT_FALSE(config->dev);
  EXPECT_FALSE(config->default_output_dir);
  EXPECT_FALSE(config->idp_client_secret);
  EXPECT_FALSE(config->account);
  // Reading succeeded, and it is validation that refuses the empty registry_public, with advice
  // instead of a parse error.
  auto valid = validate_config(*config);
  ASSERT_FALSE(valid);
  EXPECT_NE(valid.error().message().find("predates post-quantum"), std::string::npos);
}

TEST(ConfigToml, EmptyGroupClaimStaysEmpty) {
  // The default `groups` is only for a key that is absent. A key that is present but empty keeps
  // its empty value.
  auto config = read_client_config_toml(std::string(required_keys) + "group_claim = \"\"\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->group_claim, "");
}

TEST(ConfigToml, ReaderMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
    bool has_location;
  };
  const std::string req(required_keys);
  // Unknown keys are reported before missing ones, and not in the order of the text: `aaa` is
  // named although `zzz` stands first. A wrong type also comes before missing keys, as `org_id =
  // 5` alone shows. Missing keys follow a fixed order, so org_id is named before idp_issuer. A key
  // missing at the root has no place to point at, while one missing in [account] is reported with
  // a location.
  const std::vector<Case> cases = {
      {"misspelt root key", req + "service_urll = \"x\"\n", "unknown field `service_urll`, expected " + root_list,
       true},
      {"unknown key reported before a missing one", "zzz = 1\naaa = 2\n", "unknown field `aaa`, expected " + root_list,
       true},
      {"first missing required key", "service_url = \"x\"\nregistry_key = \"k\"\n", "missing field `org_id`", false},
      {"missing idp_client_id", "service_url = \"x\"\nregistry_key = \"k\"\norg_id = \"a\"\nidp_issuer = \"i\"\n",
       "missing field `idp_client_id`", false},
      {"dev as string", req + "dev = \"true\"\n", "invalid type: string \"true\", expected a boolean", true},
      {"dev as integer", req + "dev = 1\n", "invalid type: integer `1`, expected a boolean", true},
      {"org_id as integer", "org_id = 5\n", "invalid type: integer `5`, expected a string", true},
      {"output folder as boolean", req + "default_output_dir = true\n",
       "invalid type: boolean `true`, expected path string", true},
      {"account as string", req + "account = \"x\"\n", "invalid type: string \"x\", expected struct AccountConfig",
       true},
      {"extra account key", req + "[account]\nemail = \"e\"\nsigning_key = \"s\"\nkem_key = \"k\"\nextra = 1\n",
       "unknown field `extra`, expected one of `email`, `signing_key`, `kem_key`", true},
      {"account without signing_key", req + "[account]\nemail = \"e\"\nkem_key = \"k\"\n",
       "missing field `signing_key`", true},
      {"duplicate root key", req + "org_id = \"again\"\n", "duplicate key", true},
      {"duplicate table", req + "[account]\nemail = \"e\"\n[account]\nkem_key = \"k\"\n", "duplicate key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_client_config_toml(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().reason, c.reason);
    EXPECT_EQ(config.error().location.has_value(), c.has_location);
    // With a location, the text wraps the reason in the position; without one, the text is the
    // reason and nothing else.
    if (c.has_location) {
      EXPECT_TRUE(config.error().text.starts_with("TOML parse error at line ")) << config.error().text;
      EXPECT_NE(config.error().text.find(c.reason), std::string::npos);
    } else {
      EXPECT_EQ(config.error().text, c.reason);
    }
  }
}

TEST(ConfigToml, AccountAsInlineTableOrDottedKeys) {
  const std::string req(required_keys);
  // TOML has several spellings for the same table. The inline and the dotted form have to give the
  // same account as an [account] header.
  for (const std::string& form :
       {req + "account = { email = \"e\", signing_key = \"s\", kem_key = \"k\" }\n",
        req + "account.email = \"e\"\naccount.signing_key = \"s\"\naccount.kem_key = \"k\"\n"}) {
    auto config = read_client_config_toml(form);
    ASSERT_TRUE(config) << config.error().text;
    ASSERT_TRUE(config->account);
    EXPECT_EQ(*config->account, (AccountConfig{"e", "s", "k"}));
  }
}

TEST(ConfigToml, SyntaxErrorNamesLineAndColumn) {
  auto config = read_client_config_toml("service_url = \"x\"\ndev = tru\n");
  ASSERT_FALSE(config);
  ASSERT_TRUE(config.error().location);
  // The bad value is on the second line, and counting starts at 1. The column is left open, since
  // it depends on where the parser gives up.
  EXPECT_EQ(config.error().location->line, 2U);
  EXPECT_TRUE(config.error().text.starts_with("TOML parse error at line 2, column "));
  EXPECT_NE(config.error().text.find("dev = tru"), std::string::npos);
}

TEST(ConfigToml, WriterLayoutAndRoundTrip) {
  ClientConfig company = company_config();
  auto text = write_client_config_toml(company);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("service_url = \"https://service.example:8443\"\nregistry_key = \""));
  // The flag is written even when it is false, so the file shows its state.
  EXPECT_NE(text->find("\ndev = false\n"), std::string::npos);
  EXPECT_EQ(text->find("[account]"), std::string::npos);
  // There are ten root keys besides account, each on one line at most, and no blank line as long
  // as no table follows.
  EXPECT_LE(std::count(text->begin(), text->end(), '\n'), 10);
  EXPECT_EQ(text->find("\n\n"), std::string::npos);
  EXPECT_EQ(read_client_config_toml(*text), company);

  ClientConfig personal = personal_config();
  // The path is expected in single quotes, where TOML takes backslashes literally. In double
  // quotes `\U` would begin a Unicode escape.
  personal.default_output_dir = std::filesystem::path("C:\\Users\\ana\\TUQ");
  // Both kinds of quote, a line feed, a tab and the control character 0x7F are in one value, so
  // neither quoting style can hold it without escapes.
  personal.idp_client_secret = "it's \"quoted\"\nand\tmore\x7f";
  // An empty claim has to be written out. If it were left out, the reader would fill in `groups`
  // and the round trip would fail.
  personal.group_claim = "";
  personal.dev = true;
  text = write_client_config_toml(personal);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("default_output_dir = 'C:\\Users\\ana\\TUQ'\n"), std::string::npos);
  // The table has to come after the root keys, because a key below a table header belongs to that
  // table.
  EXPECT_NE(text->find("\n\n[account]\nemail = \"ana@example.com\"\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\n"));
  auto back = read_client_config_toml(*text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, personal);
}

TEST(ConfigToml, WriterRefusesAPathThatIsNotUtf8) {
  ClientConfig config = company_config();
  // TOML text has to be UTF-8, so this path has no true spelling in the file. The writer refuses
  // it, as a replaced byte would name another folder.
  config.default_output_dir = std::filesystem::path(std::string("/home/\xff"));
  auto text = write_client_config_toml(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "path contains invalid UTF-8 characters");
}

// Gives an empty string for a valid configuration, so that success and failure fit one table
// column. For a failure it gives the bare message without the `configuration error: ` prefix; the
// full message is only a fallback for an error of another kind.
std::string config_message(const ClientConfig& config) {
  auto valid = validate_config(config);
  if (valid) return "";
  EXPECT_EQ(valid.error().kind(), ClientErrorKind::Config);
  const auto* config_error = valid.error().get_if<ClientError::Config>();
  return config_error ? config_error->message : valid.error().message();
}

// Validation stops at the first problem, so the order of its steps decides which message a user
// sees. The case with both a bad address and a bad org_id fixes one such order: the address is
// reported.
TEST(ValidateConfig, StepsInOrder) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    bool personal;
    std::string message;
  };
  // This is a well-formed fingerprint, so it passes the format check and fails only on the
  // comparison with registry_public.
  const std::string other_fingerprint(64, 'a');
  // An empty registry_public, text that is not hex, and hex of the wrong length lead to three
  // different messages. Three blanks are not the empty case: they get the same answer as the
  // 32-byte key. A fingerprint may have blanks around it, while a client ID of blanks alone
  // passes, as only an empty one is refused. The issuer `tuq:email` is refused without an account,
  // and in another case such as `TUQ:email` it is refused even with one.
  const std::vector<Case> cases = {
      {"valid company", [](ClientConfig&) {}, false, ""},
      {"valid personal", [](ClientConfig&) {}, true, ""},
      {"http service without dev", [](ClientConfig& c) { c.service_url = "http://localhost:8080"; }, false,
       "service_url must be https"},
      {"http loopback with dev",
       [](ClientConfig& c) {
         c.dev = true;
         c.service_url = "http://127.1.2.3:9";
         c.idp_issuer = "http://[::1]:5556";
       },
       false, ""},
      {"http localhost with dev",
       [](ClientConfig& c) { c.dev = true, c.service_url = "http://LOCALHOST:1", c.idp_issuer = "http://localhost:2"; },
       false, ""},
      // Development mode is for a test stack on this computer: it drops the
      // presence check, so a configuration naming another host is refused.
      {"https service elsewhere with dev",
       [](ClientConfig& c) { c.dev = true, c.idp_issuer = "http://127.0.0.1:5556"; }, false,
       "development mode is only for a test stack on this computer: service_url must name localhost, 127.x.x.x or "
       "[::1]"},
      {"https issuer elsewhere with dev",
       [](ClientConfig& c) { c.dev = true, c.service_url = "http://127.0.0.1:8700"; }, false,
       "development mode is only for a test stack on this computer: idp_issuer must name localhost, 127.x.x.x or "
       "[::1]"},
      {"https on loopback with dev",
       [](ClientConfig& c) { c.dev = true, c.service_url = "https://127.0.0.1:8443", c.idp_issuer = "https://[::1]"; },
       false, ""},
      {"e-mail account on loopback with dev", [](ClientConfig& c) { c.dev = true, c.service_url = "http://[::1]:8"; },
       true, ""},
      {"e-mail account elsewhere with dev", [](ClientConfig& c) { c.dev = true; }, true,
       "development mode is only for a test stack on this computer: service_url must name localhost, 127.x.x.x or "
       "[::1]"},
      {"http private address with dev", [](ClientConfig& c) { c.dev = true, c.service_url = "http://10.0.0.1"; }, false,
       "service_url must be https"},
      {"http name ending in .localhost", [](ClientConfig& c) { c.dev = true, c.service_url = "http://a.localhost"; },
       false, "service_url must be https"},
      {"host without a scheme", [](ClientConfig& c) { c.service_url = "service.example"; }, false,
       "service_url must be https"},
      {"mistyped service URL", [](ClientConfig& c) { c.service_url = "https://a b"; }, false,
       "not a valid address: https://a b"},
      {"mistyped issuer", [](ClientConfig& c) { c.idp_issuer = "https://idp.example:70000"; }, false,
       "not a valid address: https://idp.example:70000"},
      {"bad URL beats bad org", [](ClientConfig& c) { c.service_url = "ftp://x", c.org_id = "ACME"; }, false,
       "service_url must be https"},
      {"email issuer without account", [](ClientConfig& c) { c.idp_issuer = "tuq:email"; }, false,
       "idp_issuer must be https"},
      {"email issuer in other case", [](ClientConfig& c) { c.idp_issuer = "TUQ:email"; }, true,
       "idp_issuer must be https"},
      {"upper-case org", [](ClientConfig& c) { c.org_id = "ACME"; }, false, "invalid org_id"},
      {"company org starting u.", [](ClientConfig& c) { c.org_id = "u.acme"; }, false, ""},
      {"empty client id", [](ClientConfig& c) { c.idp_client_id = ""; }, false, "idp_client_id is empty"},
      {"blank client id", [](ClientConfig& c) { c.idp_client_id = "  "; }, false, ""},
      {"fingerprint with blanks and line feed", [](ClientConfig& c) { c.registry_key = "  " + c.registry_key + "\n"; },
       false, ""},
      {"fingerprint in upper case",
       [](ClientConfig& c) {
         // The cast comes first because std::toupper is undefined for a negative char. The
         // fingerprint has to match in either case.
         for (char& ch : c.registry_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       false, ""},
      {"63 digit fingerprint", [](ClientConfig& c) { c.registry_key.pop_back(); }, false,
       "the registry key fingerprint must be 64 hex characters"},
      {"65 digit fingerprint", [](ClientConfig& c) { c.registry_key += "0"; }, false,
       "the registry key fingerprint must be 64 hex characters"},
      {"empty registry_public", [](ClientConfig& c) { c.registry_public = ""; }, false,
       "this setup predates post-quantum registry signatures: run `tuq init` again (or Setup in the app) with the "
       "service's registry key fingerprint"},
      {"odd hex", [](ClientConfig& c) { c.registry_public.pop_back(); }, false, "registry_public is not hex"},
      {"non-hex character", [](ClientConfig& c) { c.registry_public[10] = 'g'; }, false, "registry_public is not hex"},
      {"32-byte key", [](ClientConfig& c) { c.registry_public = std::string(64, 'a'); }, false,
       "this setup predates TUQ-2 registry signatures: run `tuq init` again (or Setup in the app) with the service's "
       "registry key fingerprint"},
      {"blanks only", [](ClientConfig& c) { c.registry_public = "   "; }, false,
       "this setup predates TUQ-2 registry signatures: run `tuq init` again (or Setup in the app) with the service's "
       "registry key fingerprint"},
      {"another key's fingerprint", [other_fingerprint](ClientConfig& c) { c.registry_key = other_fingerprint; }, false,
       "registry_public does not match the pinned registry key fingerprint"},
      {"personal without u.", [](ClientConfig& c) { c.org_id = "acme"; }, true,
       "a personal account's ID starts with u."},
      {"bad key reference", [](ClientConfig& c) { c.account->signing_key = "keychain:Bad/123"; }, true,
       "invalid key reference keychain:Bad/123"},
      {"key file reference", [](ClientConfig& c) { c.account->signing_key = "/keys/me.key"; }, true, ""},
      {"upper-case kem_key", [](ClientConfig& c) { c.account->kem_key = "FFEEDDCCBBAA99887766554433221100"; }, true,
       ""},
      {"31 digit kem_key", [](ClientConfig& c) { c.account->kem_key.pop_back(); }, true, "invalid kem_key"},
      {"33 digit kem_key", [](ClientConfig& c) { c.account->kem_key += "0"; }, true, "invalid kem_key"},
      {"kem_key with g", [](ClientConfig& c) { c.account->kem_key[0] = 'g'; }, true, "invalid kem_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh configuration, so its change cannot reach the next one. The changes
    // that go through `account` need the personal one, since they use it without a test.
    ClientConfig config = c.personal ? personal_config() : company_config();
    c.change(config);
    EXPECT_EQ(config_message(config), c.message);
  }
}

TEST(PinnedRegistryKey, GivesTheConfiguredKey) {
  auto key = pinned_registry_key(company_config());
  ASSERT_TRUE(key);
  // The key has to come back from its hex text equal to the key the fixture gives.
  EXPECT_EQ(*key, testing::registry_public_key());
}

TEST(ParseRegistryFingerprint, TrimsAndReadsEitherCase) {
  // The digits A to F appear in upper case in the first half and in lower case in the second, so
  // one text covers both.
  const std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  auto fingerprint = parse_registry_fingerprint(" \t" + hex + " ");
  ASSERT_TRUE(fingerprint);
  // Byte 10 comes from the digits at positions 20 and 21, the first pair made of letters.
  EXPECT_EQ((*fingerprint)[10], 0xAA);
  // These have 63 digits, 65 digits, 64 characters with one that is not hex, and none at all. One
  // message serves them all, so it has to state the length and the alphabet together.
  for (const std::string& bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), std::string()}) {
    auto refused = parse_registry_fingerprint(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "configuration error: the registry key fingerprint must be 64 hex characters");
  }
}

}  // namespace
}  // namespace tuq::client
