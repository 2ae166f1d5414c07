// The update commands: the signed release manifest checked for a newer
// release of this platform, and the offer installed by the shell's updater.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/update.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/config.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/shell/updater/linux_updater.hpp"

namespace tuq::shell::bodies {

// Where this copy cannot install an update itself, the offer carries the
// reason ("install_blocked"): the banner then says how this copy is updated
// instead of offering an install that can only fail.
Answer check_update(Invocation& call) {
  auto offer = app::run_check_update(call.env.app, call.env.pending_update.offer, app::running_version(),
                                     call.env.pending_update.source);
  if (!offer) return error_answer(offer.error());
  if (!*offer) return json_answer(app::write_answer(*offer));
  const std::optional<std::string> blocked = call.env.pending_update.install.install_blocked();
  if (!blocked) return json_answer(app::write_answer(*offer));
  auto value = json::to_value(**offer);
  if (!value || value->as_object() == nullptr) return json_answer(app::write_answer(*offer));
  value->as_object()->push_back(json::Member{.key = "install_blocked", .value = json::Value(*blocked)});
  return json_answer(json::to_json(*value));
}

// Installs the offer unless this process has installed one already, and
// only installs: a second call installs nothing and restarts nothing, so a
// retry after a page error or a reload never ends the program. The answer
// is null, or where the replaced version stayed when it could not be
// removed, for the person to remove.
Answer install_update(Invocation& call) {
  auto installed =
      call.env.pending_update.install.install(call.env.pending_update.offer, call.env.pending_update.source);
  if (!installed) return error_answer(installed.error());
  if (!installed->left_behind) return null_answer();
  return json_answer(json::to_json(json::Value(*installed->left_behind)));
}

// The one way an update restarts the program, from a button that says it
// restarts ("Install X and restart" once the install is done, or "Restart
// now"). It ends the program as closing its last window does: while an open
// or a send runs it asks first, and it waits for the work that writes files,
// so the installed version never starts under work the person did not agree
// to stop. Where they keep it running, the page keeps its "Restart now".
Answer restart_for_update(Invocation& call) {
  if (!call.env.pending_update.install.installed_version())
    return error_answer(app::make_other_error(std::string(updater::update_failed_prefix) +
                                              "no update has been installed to restart into"));
  call.env.windows.end_for_restart();
  return null_answer();
}

}  // namespace tuq::shell::bodies

namespace tuq::shell {

// Made at the first check or install, before anything has been switched: the
// running program's location is read from its own file then.
PendingUpdate::PendingUpdate()
    : install([] {
        const BuiltInConfig config = built_in_config();
        const auto settings = config.plugins.by_plugin.find("updater");
        return updater::program_updater_services(
            settings == config.plugins.by_plugin.end() ? json::Value{} : settings->second,
            std::string(app::running_version()));
      }) {}

}  // namespace tuq::shell
