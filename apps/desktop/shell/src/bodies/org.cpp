// The company commands: checking and saving a setup, sending to an
// organisation, a received file's status, a recipient's registry entry,
// revoking a file and opening a received one.

#include "sign_in_way.hpp"
#include "tuq/app/answer_records.hpp"
#include "tuq/app/open_progress.hpp"
#include "tuq/app/open_received.hpp"
#include "tuq/app/org_exchange.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/client/admin/revoke.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/frame.hpp"

namespace tuq::shell::bodies {

Answer setup_verify(Invocation& call) { return record_answer(app::verify_setup(call.record<app::SetupForm>("form"))); }

Answer setup_save(Invocation& call) {
  return record_answer(app::save_setup(call.env.app, call.record<app::SetupForm>("form"), call.flag("replace")));
}

Answer send(Invocation& call) {
  return record_answer(app::send_to_org(call.env.app, call.client(), call.record<app::SendRequest>("req")));
}

Answer status(Invocation& call) { return record_answer(app::protected_file_status(call.client(), call.path("path"))); }

Answer recipient(Invocation& call) { return record_answer(app::recipient_info(call.client(), call.text("org"))); }

Answer revoke(Invocation& call) { return client_answer(client::revoke_artifact(call.client(), call.text("target"))); }

Answer open(Invocation& call) {
  CommandEnv& env = call.env;
  const std::filesystem::path path = call.path("path");
  // The file the person was shown: another one at the path is not opened.
  auto checked = app::checked_artifact_id(call.text("artifactId"));
  if (!checked) return error_answer(checked.error());
  const std::optional<std::filesystem::path> output = call.optional_path("outputDir");
  // A personal account never signs in here; a company user signs in as the
  // development user when one is named, else in the system browser.
  const std::string work = sign_in_work(call);
  oidc::SignInMethod method = sign_in_way(call, work);
  const client::ProgressReporter progress = work_progress(call);
  return record_answer(app::open_received_file(env.app, call.client(), path, *checked, output, std::move(method),
                                               progress, client::process_environment(), work));
}

}  // namespace tuq::shell::bodies
