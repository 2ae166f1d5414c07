#pragma once

// An administrator's computer set up for the organisation "acme" of the
// loopback service (with its key agent), signed in; its file dialogs are
// the shell fixture's scripted ones (f.dialogs).

#include <ctime>

#include "protocol/test_service_admin.hpp"
#include "shell_fixture.hpp"
#include "tuq/client/service/session_file.hpp"

namespace tuq::shell::testing {

inline constexpr std::string_view admin_issuer = "https://localhost/login/acme";

inline std::string json_text(std::string_view text) { return json::encode(std::string(text)).value(); }

struct AdminSetup {
  test::TestService service;
  test::TestOrg org = [] {
    test::TestOrg made = test::test_org("acme");
    made.record.idp_issuer = std::string(admin_issuer);
    return made;
  }();
  test::TestKeyAgent agent{org};

  AdminSetup() {
    org.record.key_agent_url = agent.base_url();
    service.add_org(org);
    service.admin().add_org(org, "acme.example", {"alice"});
  }

  [[nodiscard]] client::ClientConfig config() const {
    client::ClientConfig made = company_config();
    made.service_url = service.base_url();
    made.dev = true;
    made.idp_issuer = std::string(admin_issuer);
    return made;
  }
};

// The setup first, then the computer that uses it.
struct AdminFixture : AdminSetup {
  ShellFixture f;

  explicit AdminFixture(bool configured = true, bool signed_in = true)
      : f(configured ? std::optional<client::ClientConfig>(config()) : std::nullopt) {
    if (signed_in) sign_in();
  }

  void sign_in() {
    const client::Session session{"test-id-token", std::string(admin_issuer), "alice",
                                  static_cast<std::int64_t>(std::time(nullptr)) + 3600};
    auto saved = client::save_session(f.app->paths.session, session);
    EXPECT_TRUE(saved);
  }

  std::string call(std::string_view name, std::string_view args = "{}") { return f.call(name, "main", args); }
};

inline std::string ui_error(std::string_view kind, std::string_view message, std::string_view deny_reason = {},
                            int exit_code = 2) {
  const std::string deny = deny_reason.empty() ? "null" : json_text(deny_reason);
  return "err {\"deny_reason\":" + deny + ",\"exit_code\":" + std::to_string(exit_code) +
         ",\"kind\":" + json_text(kind) + ",\"message\":" + json_text(message) + ",\"path\":null}";
}

// The TUQ service at `host` did not answer.
// The service answered, with a 5xx status: it said it is unavailable.
inline std::string unavailable_error(std::string_view message, std::string_view host) {
  return "err {\"answered\":true,\"deny_reason\":null,\"exit_code\":3,\"host\":" + json_text(host) +
         ",\"kind\":\"unavailable\",\"message\":" + json_text(message) + ",\"path\":null,\"server\":\"service\"}";
}

}  // namespace tuq::shell::testing
