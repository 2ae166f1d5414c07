// tuq-dev-service: the loopback test service, one key agent per organisation
// and the test identity provider as one program, so that a person can try the
// desktop program's flows on one computer. Everything listens on 127.0.0.1
// only and every key is a fixed test key: never put real data through it.
//
//   tuq-dev-service [--port N] [--org ID]... [--config PATH [--force]]
//
// Its organisations can be administered (any signed-in test user is taken for
// an administrator), and new ones registered: their TXT record counts as
// published at once, and a sign-in at the test provider proves them.
//
// Each development user has groups of its own, and each organisation starts
// with the policies "everyone" and "finance-only".
//
// It prints what a setup needs (one "name=value" line each), then "ready",
// and runs until SIGINT or SIGTERM. With --config it writes a development
// `config.toml` for the first organisation and, beside it, that
// organisation's signing key file for the administration screen's import.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "oidc/test_identity_provider.hpp"
#include "protocol/test_service.hpp"
#include "protocol/test_service_admin.hpp"
#include "protocol/test_service_personal.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/registry.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view usage =
    "usage: tuq-dev-service [--port N] [--org ID]... [--config PATH [--force]]\n"
    "  --port N       the service on 127.0.0.1:N, the identity provider on N+1 and the\n"
    "                 key agents on N+2.. (default: free ports, new ones at each start)\n"
    "  --org ID       an organisation of the registry, with its key agent (default: acme);\n"
    "                 the first one is the one --config sets up\n"
    "  --config PATH  write a development config.toml there, and the organisation's\n"
    "                 signing key file beside it\n"
    "  --force        replace a config.toml that says something else\n";

// Records must be fresher than 15 minutes when a client checks them; the
// service re-signs them with a new time this often.
constexpr int refresh_seconds = 300;
// Development sign-ins last a working day instead of the provider's five minutes.
constexpr std::int64_t token_lifetime_seconds = 8 * 3600;
constexpr std::string_view test_email_domain = "example.com";

// The development users and their groups (the `groups` claim of their
// sign-in); any other name signs in too, in no group.
struct DevUser {
  std::string name;
  std::vector<std::string> groups;
};
const std::vector<DevUser>& dev_users() {
  static const std::vector<DevUser> users{
      {"alice", {"finance", "staff"}},
      {"bob", {"staff"}},
      {"carol", {}},
  };
  return users;
}

// The policies every development organisation starts with, so that a
// company can send at once: one for its staff and carol, one for finance.
std::vector<std::pair<std::string, tuq::protocol::wire::Policy>> starting_policies() {
  tuq::protocol::wire::Policy everyone;
  everyone.allow_groups = {"staff"};
  everyone.allow_users = {"carol"};
  tuq::protocol::wire::Policy finance_only;
  finance_only.allow_groups = {"finance"};
  return {{"everyone", std::move(everyone)}, {"finance-only", std::move(finance_only)}};
}

std::string joined(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// "groups finance; users carol", the parts that are set.
std::string policy_text(const tuq::protocol::wire::Policy& policy) {
  std::string out;
  if (!policy.allow_groups.empty()) out += "groups " + joined(policy.allow_groups);
  if (!policy.allow_users.empty()) out += (out.empty() ? "" : "; ") + ("users " + joined(policy.allow_users));
  return out;
}

struct Options {
  std::uint16_t port = 0;
  std::vector<std::string> orgs;
  std::optional<fs::path> config;
  bool force = false;
};

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "tuq-dev-service: %s\n%.*s", what.c_str(), static_cast<int>(usage.size()), usage.data());
  std::exit(2);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      std::exit(0);
    } else if (arg == "--port") {
      const std::string_view text = value();
      auto port = parse_port(text);
      if (!port) usage_error("--port must be a port number, not \"" + std::string(text) + "\"");
      options.port = *port;
    } else if (arg == "--org") {
      const std::string_view id = value();
      if (!tuq::format::is_valid_identifier(id)) usage_error("\"" + std::string(id) + "\" is not an organisation id");
      if (id.starts_with("u.")) usage_error("organisation ids starting with u. are personal accounts");
      options.orgs.emplace_back(id);
    } else if (arg == "--config") {
      options.config = fs::path(value());
    } else if (arg == "--force") {
      options.force = true;
    } else {
      usage_error("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (options.orgs.empty()) options.orgs.emplace_back("acme");
  if (options.force && !options.config) usage_error("--force only goes with --config");
  // The provider and the agents take the ports after the service's.
  if (options.port != 0 && options.port + 1 + options.orgs.size() > 65535) usage_error("--port is too high");
  return options;
}

std::uint16_t port_after(std::uint16_t base, std::size_t offset) {
  return base == 0 ? 0 : static_cast<std::uint16_t>(base + offset);
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void print_line(std::string_view name, std::string_view value) {
  std::printf("%.*s=%.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()), value.data());
}

// The organisation's signing key as a key file beside the configuration,
// "{org}-{first 8 digits of its id}.sign.key". The key is the same at every
// start, so a file already there is left as it is.
std::expected<fs::path, std::string> write_signing_key_file(const tuq::test::TestOrg& org, const fs::path& folder) {
  const tuq::crypto::SigningSecretKey& key = *org.signing_key;
  const tuq::crypto::KeyId key_id = tuq::crypto::compute_signing_key_id(key.public_key());
  const fs::path path = folder / (org.record.org_id + "-" + key_id.hex().substr(0, 8) + ".sign.key");
  std::error_code error;
  if (fs::exists(path, error)) return path;
  auto owner = tuq::format::parse_identifier(org.record.org_id);
  if (!owner) return std::unexpected("invalid org_id");
  const tuq::crypto::SecretBytes secret = tuq::crypto::export_signing_secret(key);
  auto written =
      tuq::core::write_key_file(path, tuq::core::key_file_type_for(key.kind(), true), *owner, key_id, secret.view());
  if (!written) return std::unexpected(written.error().message());
  return path;
}

// Writes the configuration unless one is there that says something else
// (and --force was not given); the same configuration again is fine.
std::expected<void, std::string> write_config(const tuq::client::ClientConfig& config, const fs::path& path,
                                              bool force) {
  std::error_code error;
  if (!force && fs::exists(path, error)) {
    auto existing = tuq::client::load_config(path);
    if (existing && *existing == config) return {};
  }
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), error);
  auto written = tuq::client::write_config_unless_exists(path, config, force);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // Blocked before any server thread starts, so that every thread leaves the
  // two signals to the wait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tuq::oidc::test::TestIdentityProvider idp(port_after(options.port, 1));
  idp.set([](auto& behaviour) {
    behaviour.token_lifetime = token_lifetime_seconds;
    behaviour.email_domain = std::string(test_email_domain);
    std::map<std::string, std::vector<std::string>> groups;
    for (const DevUser& user : dev_users()) groups.emplace(user.name, user.groups);
    behaviour.user_groups = std::move(groups);
  });
  // Only the ID tokens our own provider signed, while they last, stand for a
  // signed-in user.
  const auto signed_in = [&idp](std::string_view token) {
    const auto issued = idp.issued(token);
    return issued && issued->exp > now_seconds();
  };
  // A release carries its ID token in the body, not in a header.
  const auto release_signed_in = [signed_in](const std::string& id_token, tuq::crypto::ByteView,
                                             tuq::crypto::ByteView) { return signed_in(id_token); };

  tuq::test::TestService service(options.port);
  service.set_issued_at(now_seconds());
  service.set_bearer_check(signed_in);
  service.set_release_token_check(release_signed_in);
  service.set_token_subject([&idp](std::string_view token) -> std::optional<std::string> {
    const auto issued = idp.issued(token);
    if (!issued) return std::nullopt;
    return issued->sub;
  });
  tuq::test::PersonalService& personal = service.personal();
  personal.add_provider({"Test", idp.issuer(), std::string(tuq::oidc::test::test_client_id), std::nullopt});
  personal.set_provider_token_check(
      [&idp](std::string_view issuer, std::string_view token) -> std::optional<tuq::test::VerifiedProviderToken> {
        if (issuer != idp.issuer()) return std::nullopt;
        const auto issued = idp.issued(token);
        if (!issued || issued->exp <= now_seconds()) return std::nullopt;
        return tuq::test::VerifiedProviderToken{issued->email, issued->nonce};
      });
  // No mail leaves this computer: the codes are shown here instead.
  personal.set_code_listener([](const std::string& email, const std::string& code) {
    std::printf("email_code %s %s\n", email.c_str(), code.c_str());
    std::fflush(stdout);
  });

  tuq::test::AdminService& admin = service.admin();
  admin.set_publish_on_register(true);
  admin.set_proof_check([&idp](std::string_view issuer, std::string_view client_id,
                               std::string_view token) -> std::optional<std::string> {
    if (issuer != idp.issuer() || client_id != tuq::oidc::test::test_client_id) return std::nullopt;
    const auto issued = idp.issued(token);
    if (!issued || issued->exp <= now_seconds()) return std::nullopt;
    return issued->sub;
  });

  std::vector<tuq::test::TestOrg> orgs;
  std::vector<std::unique_ptr<tuq::test::TestKeyAgent>> agents;
  for (std::size_t i = 0; i < options.orgs.size(); ++i) {
    tuq::test::TestOrg org = tuq::test::test_org(options.orgs[i]);
    auto agent = std::make_unique<tuq::test::TestKeyAgent>(org, port_after(options.port, 2 + i));
    agent->set_bearer_check(signed_in);
    agent->set_release_token_check(release_signed_in);
    org.record.idp_issuer = idp.issuer();
    org.record.key_agent_url = agent->base_url();
    service.add_org(org);
    admin.add_org(org, org.record.domain, {"alice"});
    for (auto& [name, policy] : starting_policies()) admin.set_policy(org.record.org_id, name, std::move(policy));
    orgs.push_back(std::move(org));
    agents.push_back(std::move(agent));
  }

  const tuq::crypto::SigningPublicKey& registry_key = service.registry_public_key();
  const std::string fingerprint = tuq::crypto::fingerprint_signing_key(registry_key).hex();

  tuq::client::ClientConfig config;
  config.service_url = service.base_url();
  config.registry_key = fingerprint;
  config.registry_public = tuq::crypto::to_hex(registry_key.encoded());
  config.org_id = orgs.front().record.org_id;
  config.idp_issuer = idp.issuer();
  config.idp_client_id = std::string(tuq::oidc::test::test_client_id);
  config.dev = true;

  std::optional<fs::path> signing_key_file;
  if (options.config) {
    if (auto written = write_config(config, *options.config, options.force); !written) {
      std::fprintf(stderr, "tuq-dev-service: %s\n", written.error().c_str());
      return 1;
    }
    auto key_file = write_signing_key_file(
        orgs.front(), options.config->parent_path().empty() ? fs::path(".") : options.config->parent_path());
    if (!key_file) {
      std::fprintf(stderr, "tuq-dev-service: writing the signing key file: %s\n", key_file.error().c_str());
      return 1;
    }
    signing_key_file = *key_file;
  }

  print_line("service_url", config.service_url);
  print_line("registry_fingerprint", fingerprint);
  print_line("org_id", config.org_id);
  print_line("idp_client_id", config.idp_client_id);
  print_line("idp_issuer", config.idp_issuer);
  for (std::size_t i = 0; i < orgs.size(); ++i)
    print_line("key_agent_url." + orgs[i].record.org_id, agents[i]->base_url());
  if (options.config) print_line("config", fs::absolute(*options.config).string());
  if (signing_key_file) print_line("signing_key_file", fs::absolute(*signing_key_file).string());
  print_line("test_users", "alice bob carol (any name signs in; e-mail {name}@example.com)");
  // A company user's ID, the one a policy's "Allowed users" lists, is the
  // name it signs in with.
  for (const DevUser& user : dev_users()) print_line("user." + user.name, "groups " + joined(user.groups));
  for (const tuq::test::TestOrg& org : orgs)
    for (const auto& [name, policy] : starting_policies())
      print_line("policy." + org.record.org_id + "." + name, policy_text(policy));
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    const timespec wait{refresh_seconds, 0};
    const int signal = sigtimedwait(&stop_signals, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) break;
    service.set_issued_at(now_seconds());
  }
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
