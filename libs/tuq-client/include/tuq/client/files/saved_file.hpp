#pragma once

// The files the person asks to be saved into a folder of their choosing (key
// files, key backups, the audit export) are written the way an open writes
// hers: the folder is opened once and checked on what was opened (refused
// where another user owns it or can write to it), and the file is made in it
// unnamed (or named as noted work) and named there only once it is whole,
// however the folder's path is changed meanwhile.

#include <expected>
#include <filesystem>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/crypto/bytes.hpp"

namespace tuq::client {

// The folder the person chose, held and checked as HeldFolder::open_private
// says (one of the person's own links to it followed).
std::expected<HeldFolder, ClientError> hold_chosen_folder(const std::filesystem::path& folder);

// A file to be named `name` in a held folder, filled before it has that name.
struct SavedFile {
  std::string_view name;
  crypto::ByteView content;
  FinishedMode mode;
};

// Writes the file whole and names it: ClientError::already_exists (with the
// path the person knows) when something has the name and `replace` says no,
// any other failure Io naming that path.
std::expected<void, ClientError> save_in_folder(const HeldFolder& folder, const SavedFile& file,
                                                ReplaceExisting replace);

// The same in the folder that holds `target`, held for this file alone.
std::expected<void, ClientError> save_chosen_file(const std::filesystem::path& target, crypto::ByteView content,
                                                  FinishedMode mode, ReplaceExisting replace);

// Two files that stand or go together, the first one the other only makes
// sense beside (a secret key and its public half): the first, kept to its
// owner whatever its `mode` says, is made as noted work and named last, so that a kill at any point leaves it to the next
// start's sweep unless the second has its name already; a failure naming the
// first takes the second away again. Neither is ever over an existing file.
std::expected<void, ClientError> save_pair_in_folder(const HeldFolder& folder, const SavedFile& first,
                                                     const SavedFile& second);

}  // namespace tuq::client
