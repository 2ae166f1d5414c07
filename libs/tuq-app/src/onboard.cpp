/*
 * Registers a company with the service and later completes its setup, in two calls that may lie
 * far apart. The first stores a PendingOrg holding the request and the TXT record to publish; the
 * second reads it back, checks the service, signs the administrator in, proves the organisation
 * and writes configuration and session. The pending registration is cleared only at the very end,
 * so a failed completion can be tried again from it.
 */
#include "tuq/app/onboard.hpp"

#include <fmt/format.h>

#include "tuq/app/org_state.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/service/service_clock.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/setup/onboard.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/oidc/accept.hpp"
#include "tuq/oidc/http.hpp"

namespace tuq::app {

AppResult<PendingOrg> onboard_register(App& app, const client::OnboardRequest& request) {
  auto registered = client::register_org(request);
  if (!registered) return std::unexpected(to_ui_error(std::move(registered.error())));
  PendingOrg pending{.request = request,
                     .txt_name = std::move(registered->txt_name),
                     .txt_value = std::move(registered->txt_value),
                     .registered_at = client::unix_now()};
  set_pending_org(app, pending);
  return pending;
}

// Adds the "dns" mark only when the kind is "invalid" and the message contains "DNS" in capitals;
// every other error passes through as converted. A change in the service's wording would silently
// lose the mark.
UiError onboard_complete_error(client::ClientError error) {
  UiError out = to_ui_error(std::move(error));
  // The service has no error code for a domain proof it can't find in DNS
  // yet, only its own words; the window has words of its own for that case.
  if (out.kind == "invalid" && out.message.find("DNS") != std::string::npos) out.proof = "dns";
  return out;
}

// Steps run from cheap to lasting: local checks, service checks, sign-in, proof, then files. The
// cancel signal reaches only the sign-in task.
AppResult<ServiceSummary> onboard_complete(App& app, oidc::SignInMethod method, bool replace,
                                           const oidc::CancelSignal& cancel) {
  // Takes a copy out of the preferences, so the request reference below stays valid after the
  // accessor returns and when the pending entry is cleared.
  const std::optional<PendingOrg> pending = app.preferences.with([](const Prefs& prefs) { return prefs.pending_org; });
  if (!pending) return std::unexpected(make_other_error(std::string(no_registration_in_progress)));
  const client::OnboardRequest& request = pending->request;
  const auto fail = [](client::ClientError error) { return std::unexpected(onboard_complete_error(std::move(error))); };

  std::error_code ignored;
  // Refuses early, before the person goes through a sign-in that could not be saved. The write
  // further down receives the replace flag again, because a file may appear in the meantime.
  if (!replace && std::filesystem::exists(app.paths.config, ignored))
    return fail(
        client::ClientError::config(fmt::format("{} exists (replace it to continue)", app.paths.config.string())));
  auto http = protocol::build_http_client(request.dev);
  if (!http) return fail(client::client_error_from_service(std::move(http.error())));
  auto registry_key =
      client::check_service(*http, json::trim_white_space(request.service_url), request.registry_key, request.dev);
  if (!registry_key) return fail(std::move(registry_key.error()));
  // Built with the registry key that check_service returned, not the one in the request; the later
  // steps take their settings from here.
  const client::ClientConfig provisional = client::client_config_from_onboarding(request, *registry_key);
  if (auto valid = client::validate_config(provisional); !valid) return fail(std::move(valid.error()));

  // The provider is reached over the sign-in's own client, with the same development flag.
  auto sign_in_http = oidc::build_http_client(provisional.dev);
  if (!sign_in_http) return fail(client::client_error_from_service(std::move(sign_in_http.error())));
  auto starter = oidc::org_sign_in(provisional, *sign_in_http, std::move(method));
  if (!starter) return fail(std::move(starter.error()));
  // The same nonce starts the sign-in and is handed to accept_id_token, which ties the token to
  // this attempt.
  const std::string nonce = crypto::to_hex(crypto::system_random().bytes(16));
  oidc::SignInTask task = (*starter)(nonce);
  auto id_token = task(cancel);
  if (!id_token) return fail(std::move(id_token.error()));

  if (auto proved = client::prove_org(*http, provisional.service_url, provisional.org_id, *id_token); !proved)
    return fail(std::move(proved.error()));
  const client::SetupForm form{.service_url = provisional.service_url,
                               .registry_key = provisional.registry_key,
                               .org_id = provisional.org_id,
                               .idp_client_id = provisional.idp_client_id,
                               .dev = provisional.dev,
                               .default_output_dir = provisional.default_output_dir};
  auto summary = client::verify_org_setup(form);
  if (!summary) return fail(std::move(summary.error()));
  // The setup form has no group claim, so the verified configuration gets it here, before it is
  // written.
  summary->config.group_claim = provisional.group_claim;
  if (auto written = client::write_config_unless_exists(app.paths.config, summary->config, replace); !written)
    return fail(std::move(written.error()));
  const oidc::ServiceTime service_time = [&] { return client::service_time_now(*http, provisional.service_url); };
  if (auto accepted =
          oidc::accept_id_token(summary->config, app.paths.session, std::move(*id_token), nonce, service_time);
      !accepted)
    return fail(std::move(accepted.error()));
  clear_pending_org(app);
  // Comes last, when configuration and session are both in place.
  reload_client(app);
  return std::move(*summary);
}

}  // namespace tuq::app
