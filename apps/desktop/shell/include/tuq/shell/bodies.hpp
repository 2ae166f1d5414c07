#pragma once

// The command bodies of this build, each named by its command's row in
// commands.hpp. A body runs after the frame has read every argument of its
// row; it answers with one `Answer` (frame.hpp has the helpers).

#include "tuq/shell/bridge.hpp"

namespace tuq::shell {

struct Invocation;
using CommandBody = Answer (*)(Invocation& call);

namespace bodies {

// Local state, the presence lock, windows and the opener.
Answer state(Invocation& call);
Answer take_pending(Invocation& call);
Answer logout(Invocation& call);
Answer lock_now(Invocation& call);
Answer sign_out(Invocation& call);
Answer cancel_open(Invocation& call);
Answer running_work(Invocation& call);
Answer work_shown(Invocation& call);
Answer onboard_cancel(Invocation& call);
Answer discard_pending_encryption_key(Invocation& call);
Answer set_check_updates(Invocation& call);
Answer password_strength(Invocation& call);
Answer read_config_file(Invocation& call);
Answer reveal(Invocation& call);
Answer open_document(Invocation& call);

// Views of view-only files and their windows.
Answer input_check(Invocation& call);
Answer view_check(Invocation& call);
Answer view_info(Invocation& call);
Answer view_close(Invocation& call);
Answer view_open(Invocation& call);
Answer view_page(Invocation& call);
Answer view_share(Invocation& call);
Answer view_save(Invocation& call);

// Company setup, organisation sends, file status, revoking, opening and updates.
Answer setup_verify(Invocation& call);
Answer setup_save(Invocation& call);
Answer send(Invocation& call);
Answer status(Invocation& call);
Answer recipient(Invocation& call);
Answer revoke(Invocation& call);
Answer open(Invocation& call);
Answer check_update(Invocation& call);
Answer install_update(Invocation& call);
Answer restart_for_update(Invocation& call);

// Sign-in, presence, file dialogs, the output folder, backups and key files.
Answer login(Invocation& call);
Answer whoami(Invocation& call);
Answer set_presence(Invocation& call);
Answer pick(Invocation& call);
Answer set_output_dir(Invocation& call);
Answer save_backup(Invocation& call);
Answer import_signing_key(Invocation& call);
Answer export_encryption_key(Invocation& call);

// Personal accounts: the account, directory, approvals, history and sends.
Answer account(Invocation& call);
Answer account_name(Invocation& call);
Answer set_account_name(Invocation& call);
Answer lookup(Invocation& call);
Answer request_email_code(Invocation& call);
Answer providers(Invocation& call);
Answer reset_password(Invocation& call);
Answer change_password(Invocation& call);
Answer requests(Invocation& call);
Answer approve(Invocation& call);
Answer decline(Invocation& call);
Answer history(Invocation& call);
Answer file(Invocation& call);
Answer update_file(Invocation& call);
Answer send_personal(Invocation& call);
Answer sign_up(Invocation& call);
Answer restore(Invocation& call);
Answer email_sign_up(Invocation& call);
Answer email_restore(Invocation& call);

// Organisation administration and onboarding.
Answer onboard_register(Invocation& call);
Answer onboard_complete(Invocation& call);
Answer admin_overview(Invocation& call);
Answer update_org(Invocation& call);
Answer add_admin(Invocation& call);
Answer remove_admin(Invocation& call);
Answer policies(Invocation& call);
Answer set_policy(Invocation& call);
Answer delete_policy(Invocation& call);
Answer audit(Invocation& call);
Answer audit_page(Invocation& call);
Answer export_audit(Invocation& call);
Answer create_signing_key(Invocation& call);
Answer register_signing_public(Invocation& call);
Answer set_key_status(Invocation& call);
Answer activate_encryption_key(Invocation& call);

}  // namespace bodies
}  // namespace tuq::shell
