#pragma once

// The two steps that bring a new organisation onto the service from this
// computer, before it has a configuration: the registration, kept pending in
// the preferences with the TXT record the organisation publishes, and the
// proof by the first administrator's sign-in, after which this computer is
// set up for the organisation with that person signed in.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/oidc/cancel.hpp"
#include "tuq/oidc/sign_in.hpp"

namespace tuq::app {

inline constexpr std::string_view no_registration_in_progress = "no organization registration in progress";

// Registers the form's organisation and keeps it pending (the form as typed).
AppResult<PendingOrg> onboard_register(App& app, const client::OnboardRequest& request);

// Signs in, proves the pending registration, writes "config.toml" (the file
// first, then the session: a rejected token leaves the configuration for a
// repeat with `replace`), clears the pending registration and reloads.
// `cancel` stops the sign-in wherever it waits.
AppResult<ServiceSummary> onboard_complete(App& app, oidc::SignInMethod method, bool replace,
                                           const oidc::CancelSignal& cancel = oidc::CancelSignal());

// A failure of `onboard_complete` as the window gets it: a refusal in the
// service's own words that names DNS carries proof "dns".
UiError onboard_complete_error(client::ClientError error);

}  // namespace tuq::app
