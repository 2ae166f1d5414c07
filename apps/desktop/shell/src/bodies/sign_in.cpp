// The administrator's sign-in of a company setup and the settings of
// confirm-it's-you.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/company_sign_in.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/presence_settings.hpp"
#include "tuq/app/state.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/json/record.hpp"

namespace tuq::shell::bodies {

// What the sign-in provider reported while the browser sign-in waits on
// reaches the page as "sign-in-problem" (the words, a JSON text); the page's
// Cancel stops the wait as the work "administrator-sign-in".
Answer login(Invocation& call) {
  // A blank test user name is no test user: the browser signs in.
  oidc::SignInMethod method = app::trimmed_or_default(call.optional_text("devUser"), oidc::system_url_opener());
  if (auto* browser = std::get_if<oidc::BrowserMethod>(&method)) {
    browser->on_problem = [&events = call.env.events](const std::string& words) {
      if (const auto text = json::encode(words)) events.emit("sign-in-problem", *text);
    };
  }
  const app::CancelSignal cancel = app::new_open_cancel_flag(call.env.app, "administrator-sign-in");
  auto claims = app::sign_in_company_user(call.client(), std::move(method), cancel);
  app::forget_open_cancel_flag(call.env.app, cancel);
  if (!claims) return error_answer(claims.error());
  return json_answer(app::write_answer(*claims));
}

// The signed-in administrator's claims; null for nobody, or an object that
// says a stored sign-in ended.
Answer whoami(Invocation& call) {
  auto session = app::signed_in_company_user(call.client());
  if (!session) return error_answer(session.error());
  if (session->claims) return json_answer(app::write_answer(*session->claims));
  return json_answer(json::Result<std::string>(session->ended ? R"({"ended":true})" : "null"));
}

Answer set_presence(Invocation& call) {
  if (auto set = app::set_presence_settings(call.env.app, call.flag("on"), call.u32("relockMinutes")); !set)
    return error_answer(set.error());
  return state_answer(call.env, app::app_state(call.env.app));
}

}  // namespace tuq::shell::bodies
