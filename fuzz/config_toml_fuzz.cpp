// The "config.toml" reader (toml++ underneath). A configuration it reads must
// write back to a file that reads as the same configuration, whether or not it
// passes the checks; a refusal always has a text to show.

#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/setup/config_toml.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = read_client_config_toml(text);
  if (!config) {
    tuq_fuzz_require(!config.error().text.empty());
    return 0;
  }
  (void)validate_config(*config);
  (void)pinned_registry_key(*config);
  auto written = write_client_config_toml(*config);
  if (!written) return 0;  // only an output folder that is not UTF-8
  auto again = read_client_config_toml(*written);
  tuq_fuzz_require(again.has_value() && *again == *config);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq::client;
  ClientConfig company;
  company.service_url = "https://tuq.example.org";
  company.registry_key = std::string(64, 'a');
  company.registry_public = "00ff";
  company.org_id = "acme";
  company.idp_issuer = "https://idp.acme.example";
  company.idp_client_id = "tuq-desktop";
  company.default_output_dir = "/home/ann/TUQ \"out\"";
  company.idp_client_secret = "s\u00e9cret\n";
  ClientConfig personal = company;
  personal.org_id = "u.0123";
  personal.idp_issuer = std::string(email_issuer);
  personal.dev = true;
  personal.default_output_dir.reset();
  personal.idp_client_secret.reset();
  personal.account = AccountConfig{"ann@example.org", "keychain:u.0123/" + std::string(32, 'b'), std::string(32, 'c')};
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const ClientConfig& config : {company, personal}) {
    const std::string text = *write_client_config_toml(config);
    seeds.emplace_back(text.begin(), text.end());
  }
  const std::string_view hand_written =
      "# by hand\nservice_url = 'https://x'\nregistry_key = \"\"\"\nab\"\"\"\norg_id = \"a\"\n"
      "idp_issuer = \"i\"\nidp_client_id = \"c\"\ndev = true\n[account]\nemail = \"e\"\n"
      "signing_key = \"k\"\nkem_key = \"m\"\n";
  seeds.emplace_back(hand_written.begin(), hand_written.end());
  return seeds;
}
