#pragma once

// The application layer of a personal account's own operations: signing up
// or setting the account up on this computer (by e-mailed code or through a
// provider the service offers) and saving a backup of its keys. Each gives
// the interface's error value; a sign-up that succeeded reloads the
// application's client from the new configuration.

#include <filesystem>
#include <optional>
#include <string>

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/core/backup.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/oidc/cancel.hpp"
#include "tuq/oidc/sign_in.hpp"

namespace tuq::app {

// The form checked first (a challenge of 32 hex digits, both names or none),
// then the client's sign-up against the personal service.
AppResult<client::AccountInfo> sign_up_by_email(App& app, EmailForm form, client::SignUpKeys keys, bool replace,
                                                const client::Environment& env = client::process_environment());

// Without an issuer the service's first provider. The signal stops the sign-in.
AppResult<client::AccountInfo> sign_up_with_provider(App& app, client::SignUpKeys keys,
                                                     const std::optional<std::string>& issuer,
                                                     oidc::SignInMethod method, bool replace,
                                                     const oidc::CancelSignal& cancel = oidc::CancelSignal(),
                                                     const client::Environment& env = client::process_environment());

// Creates the backup file new (never replacing one) and only then records it
// as produced, so that the interface may show it in its folder.
AppResult<void> save_backup_file(App& app, const client::ServiceClient& client, const std::filesystem::path& path,
                                 const crypto::SecretBytes& password, core::BackupCost cost = core::backup_write_cost);

}  // namespace tuq::app
