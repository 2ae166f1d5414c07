// The commands that answer from local state: the state report, the pending
// files, sign-in session and presence, preferences, the password rating, a
// configuration file's values, and handing produced files to the desktop.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/path_text.hpp"
#include "tuq/app/state.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/protocol/input_checks.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/viewer_window.hpp"

namespace tuq::shell::bodies {

Answer state(Invocation& call) { return state_answer(call.env, app::app_state(call.env.app)); }

Answer take_pending(Invocation& call) {
  const std::vector<std::filesystem::path> paths = call.env.pending.take();
  return json_answer(json::encode<std::vector<std::filesystem::path>, json::List<app::PathText>>(paths));
}

Answer logout(Invocation& call) { return client_answer(client::sign_out_session(call.client())); }

Answer lock_now(Invocation& call) {
  app::lock_presence_now(call.env.app);
  close_all_views(call.env.windows, call.env.views);
  return null_answer();
}

Answer sign_out(Invocation& call) {
  // Runs on the worker pool: the forced confirmation may wait two minutes.
  auto removed = app::sign_out_personal(call.env.app, call.client());
  if (!removed) return error_answer(removed.error());
  close_all_views(call.env.windows, call.env.views);
  return null_answer();
}

// The open the page names stops, and only that one: a page that names none
// would otherwise stop whichever open another screen started last.
Answer cancel_open(Invocation& call) {
  (void)app::cancel_open_of(call.env.app, call.text("work"));
  return null_answer();
}

Answer running_work(Invocation& call) {
  if (call.running == nullptr) return AnswerValue{"[]"};
  return AnswerValue{write_work_rows(call.running->rows())};
}

Answer work_shown(Invocation& call) {
  if (call.running != nullptr) call.running->shown(call.text("work"));
  return null_answer();
}

Answer onboard_cancel(Invocation& call) {
  app::clear_pending_org(call.env.app);
  return null_answer();
}

Answer discard_pending_encryption_key(Invocation& call) {
  app::discard_pending_encryption_key(call.env.app);
  return null_answer();
}

Answer set_check_updates(Invocation& call) {
  return state_answer(call.env, app::set_check_updates(call.env.app, call.flag("on")));
}

Answer password_strength(Invocation& call) {
  const std::vector<std::string> inputs = call.texts("inputs");
  // Called on every keystroke: the typed password stays in wiped storage.
  const crypto::SecretBytes password = call.secret("password");
  protocol::PasswordRating rating = protocol::check_password_strength(crypto::as_text(password), inputs);
  return json_answer(app::write_answer(
      app::PasswordStrength{.score = rating.score, .ok = rating.ok, .feedback = std::move(rating.feedback)}));
}

Answer read_config_file(Invocation& call) {
  auto form = app::read_config_form(call.path("path"));
  if (!form) return error_answer(form.error());
  return json_answer(app::write_answer(*form));
}

Answer reveal(Invocation& call) {
  auto path = app::check_produced_file(call.env.app, call.path("path").native());
  if (!path) return error_answer(path.error());
  if (auto shown = call.env.opener.reveal_path(path->string()); !shown) {
    // No file manager answered and nothing opens folders here: the page says
    // where the file is, for the person to open it another way.
    app::UiError unshown = app::make_other_error(shown.error().message);
    unshown.kind = "not_shown";
    unshown.place = *path;
    return error_answer(unshown);
  }
  return null_answer();
}

Answer open_document(Invocation& call) {
  auto path = app::check_open_document(call.env.app, call.path("path").native());
  if (!path) return error_answer(path.error());
  if (auto opened = call.env.opener.open_path(path->string()); !opened)
    return error_answer(app::make_other_error(opened.error().message));
  return null_answer();
}

}  // namespace tuq::shell::bodies
