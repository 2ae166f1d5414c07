// Keeping a copy of a viewed file: the general open once more, which writes
// a view-only file's content into the output folder as a new file.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/open_received.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/viewer/error.hpp"

namespace tuq::shell::bodies {

Answer view_save(Invocation& call) {
  auto session = call.env.views.get_for_window(call.u64("id"), call.window_label);
  if (!session) return error_answer(app::make_other_error(viewer::fmt_viewer_error(session.error())));
  // The session is held by its handle: the window may close while this runs.
  const std::filesystem::path path = (*session)->path();
  // The copy kept is of the file that was viewed, not of whatever lies at
  // its path now.
  auto viewed = app::checked_artifact_id((*session)->artifact_id());
  if (!viewed) return error_answer(viewed.error());
  // Only a company setup would sign in, and then through the browser; a save
  // reports no progress to the interface.
  auto saved = app::open_received_file(call.env.app, call.client(), path, *viewed, std::nullopt,
                                       oidc::BrowserMethod{.opener = oidc::system_url_opener()},
                                       app::silent_progress_reporter());
  if (!saved) return error_answer(saved.error());
  return json_answer(app::write_answer(*saved));
}

}  // namespace tuq::shell::bodies
