// The administrator's sign-in of a company setup and the settings of
// confirm-it's-you.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/company_sign_in.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/presence_settings.hpp"
#include "tuq/app/state.hpp"
#include "sign_in_way.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/frame.hpp"

namespace tuq::shell::bodies {

std::string sign_in_work(Invocation& call) { return call.optional_text("work").value_or(""); }

oidc::SignInMethod sign_in_way(Invocation& call, const std::string& work) {
  // A devUser with text left after trimming selects the test user; a missing or blank one falls
  // back to the browser opener.
  oidc::SignInMethod method = app::trimmed_or_default(call.optional_text("devUser"), oidc::system_url_opener());
  // Only the browser method has a problem callback; a test user's method is returned unchanged.
  if (auto* browser = std::get_if<oidc::BrowserMethod>(&method)) {
    // The callback leaves this function inside the method, so it keeps its own copy of work. The
    // event sink is held by reference and has to outlive the sign-in.
    browser->on_problem = [&events = call.env.events, work](const std::string& words) {
      json::Object told;
      told.push_back(json::Member{.key = "work", .value = json::Value(work)});
      told.push_back(json::Member{.key = "words", .value = json::Value(words)});
      // Words that can't be encoded as JSON send no event, and the sign-in goes on.
      if (const auto text = json::encode(json::Value(std::move(told)))) events.emit("sign-in-problem", *text);
    };
  }
  return method;
}

// The page's Cancel stops the wait by the work's name.
Answer login(Invocation& call) {
  const std::string work = sign_in_work(call);
  oidc::SignInMethod method = sign_in_way(call, work);
  const app::CancelSignal cancel = app::new_open_cancel_flag(call.env.app, work);
  auto claims = app::sign_in_company_user(call.client(), std::move(method), cancel);
  // Stands before the result is checked, so a failed or cancelled sign-in gives up its flag too. A
  // return placed above this line would leave the flag registered.
  app::forget_open_cancel_flag(call.env.app, cancel);
  if (!claims) return error_answer(claims.error());
  return json_answer(app::write_answer(*claims));
}

// The signed-in administrator's claims; null for nobody, or an object that
// says a stored sign-in ended.
Answer whoami(Invocation& call) {
  auto session = app::signed_in_company_user(call.client());
  if (!session) return error_answer(session.error());
  // Claims win: the ended mark is looked at only when there are none.
  if (session->claims) return json_answer(app::write_answer(*session->claims));
  return json_answer(json::Result<std::string>(session->ended ? R"({"ended":true})" : "null"));
}

Answer set_presence(Invocation& call) {
  if (auto set = app::set_presence_settings(call.env.app, call.flag("on"), call.u32("relockMinutes")); !set)
    return error_answer(set.error());
  // Read after the settings were stored, so the page gets the state that follows the change.
  return state_answer(call.env, app::app_state(call.env.app));
}

}  // namespace tuq::shell::bodies
