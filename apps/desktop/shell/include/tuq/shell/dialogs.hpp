#pragma once

// Every file or folder the user chooses on this computer is chosen in one of
// these native dialogs; the page never sees the file system. Each dialog is a
// fixed row (kind, title, at most one filter); a save dialog may add its
// proposed name and an open or save dialog its starting folder. Nothing is
// remembered between two dialogs.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/app/argument_records.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/platform.hpp"

namespace tuq::shell {

enum class DialogKind : std::uint8_t { open_file, choose_folder, save_file };

struct DialogRow {
  DialogKind kind;
  std::string_view title;
  std::string_view filter_name;  // empty: every file is listed
  std::string_view extension;    // without the dot; set together with the filter's name
};

namespace dialog {
inline constexpr DialogRow file_to_protect{
    .kind = DialogKind::open_file, .title = "Choose a file to protect", .filter_name = {}, .extension = {}};
inline constexpr DialogRow folder_to_protect{
    .kind = DialogKind::choose_folder, .title = "Choose a folder to protect", .filter_name = {}, .extension = {}};
inline constexpr DialogRow protected_file{
    .kind = DialogKind::open_file, .title = "Open a TUQ file", .filter_name = "TUQ files", .extension = "tuq"};
inline constexpr DialogRow organisation_signing_key{.kind = DialogKind::open_file,
                                                    .title = "Choose your organization's signing key",
                                                    .filter_name = "TUQ signing keys",
                                                    .extension = "key"};
inline constexpr DialogRow configuration_file{.kind = DialogKind::open_file,
                                              .title = "Import a TUQ configuration",
                                              .filter_name = "TUQ configuration",
                                              .extension = "toml"};
inline constexpr DialogRow output_folder{.kind = DialogKind::choose_folder,
                                         .title = "Choose where opened files are saved",
                                         .filter_name = {},
                                         .extension = {}};
inline constexpr DialogRow sent_file_folder{.kind = DialogKind::choose_folder,
                                            .title = "Choose where the protected file is saved",
                                            .filter_name = {},
                                            .extension = {}};
inline constexpr DialogRow backup_to_save{.kind = DialogKind::save_file,
                                          .title = "Save your TUQ backup",
                                          .filter_name = "TUQ backups",
                                          .extension = "tuqbackup"};
inline constexpr DialogRow backup_to_restore{.kind = DialogKind::open_file,
                                             .title = "Choose your TUQ backup",
                                             .filter_name = "TUQ backups",
                                             .extension = "tuqbackup"};
inline constexpr DialogRow signing_key_to_import{.kind = DialogKind::open_file,
                                                 .title = "Choose a signing key file to move into the keychain",
                                                 .filter_name = "TUQ signing keys",
                                                 .extension = "key"};
inline constexpr DialogRow agent_key_folder{.kind = DialogKind::choose_folder,
                                            .title = "Choose a private folder for the key agent's new key",
                                            .filter_name = {},
                                            .extension = {}};
inline constexpr DialogRow public_signing_key{.kind = DialogKind::open_file,
                                              .title = "Choose a sender's public signing key",
                                              .filter_name = "TUQ public signing keys",
                                              .extension = "pub"};
inline constexpr DialogRow audit_trail_to_save{
    .kind = DialogKind::save_file, .title = "Save the audit trail", .filter_name = "CSV", .extension = "csv"};
}  // namespace dialog

// The chooser behind each kind the page may ask `pick` for.
const DialogRow& pick_dialog(app::Pick kind);

struct DialogExtras {
  std::optional<std::string> default_name;  // save dialogs only
  std::optional<std::filesystem::path> start_folder;
};

// What the platform layer is handed for a row.
DialogRequest dialog_request(const DialogRow& row, const DialogExtras& extras = {});

// Told to the pages around every dialog, whichever command shows it:
// {"open":true} as it is asked for, {"open":false,"chosen":true|false} once
// it is answered. A file handed to the program while a dialog is open waits
// for the person's choice instead of taking the screen it is made on.
inline constexpr std::string_view chooser_event = "chooser";

// Shows the dialog over the calling window and waits for the user: blocking,
// so only from a command running on the worker pool. The chosen local path
// exactly as the dialog gave it, or nothing when the user cancelled or closed
// it.
std::optional<std::filesystem::path> run_dialog(const Invocation& call, const DialogRow& row,
                                                const DialogExtras& extras = {});

}  // namespace tuq::shell
