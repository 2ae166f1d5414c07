// The administrator's sign-in of a company setup and the settings of
// confirm-it's-you.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/company_sign_in.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/presence_settings.hpp"
#include "tuq/app/state.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/frame.hpp"

namespace tuq::shell::bodies {

Answer login(Invocation& call) {
  // A blank test user name is no test user: the browser signs in.
  oidc::SignInMethod method = app::trimmed_or_default(call.optional_text("devUser"), oidc::system_url_opener());
  auto claims = app::sign_in_company_user(call.client(), std::move(method));
  if (!claims) return error_answer(claims.error());
  return json_answer(app::write_answer(*claims));
}

Answer whoami(Invocation& call) {
  auto claims = app::signed_in_company_user(call.client());
  if (!claims) return error_answer(claims.error());
  return json_answer(app::write_answer(*claims));
}

Answer set_presence(Invocation& call) {
  if (auto set = app::set_presence_settings(call.env.app, call.flag("on"), call.u32("relockMinutes")); !set)
    return error_answer(set.error());
  return state_answer(call.env, app::app_state(call.env.app));
}

}  // namespace tuq::shell::bodies
