// The update commands: the signed release manifest checked for a newer
// release of this platform, and the offer installed by the shell's updater.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/update.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/config.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/shell/updater/linux_updater.hpp"

namespace tuq::shell::bodies {

Answer check_update(Invocation& call) {
  auto offer = app::run_check_update(call.env.app, call.env.pending_update.offer);
  if (!offer) return error_answer(offer.error());
  return json_answer(app::write_answer(*offer));
}

Answer install_update(Invocation& call) {
  // Made at the first install, before anything has been switched: the
  // running program's location is read from its own file then.
  static const updater::UpdaterServices services = [] {
    const BuiltInConfig config = built_in_config();
    const auto settings = config.plugins.by_plugin.find("updater");
    return updater::program_updater_services(settings == config.plugins.by_plugin.end() ? json::Value{} : settings->second,
                                             std::string(app::running_version()));
  }();
  auto installed = updater::install_update(call.env.pending_update.offer, app::update_source(), services);
  if (!installed) return error_answer(installed.error());
  return null_answer();
}

}  // namespace tuq::shell::bodies
