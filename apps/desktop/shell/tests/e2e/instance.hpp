#pragma once

// One program instance of the end-to-end test, in a process of its own: the
// program as tuq-desktop puts it together (tuq/desktop/program.hpp: the
// application object, dispatcher with the command bodies, worker pool, the
// program's own pages, scheme, content security policy and bridge, and its
// way out), but with automation allowed (on the inspector server that
// WEBKIT_INSPECTOR_SERVER names), an in-memory keychain, a presence prompt
// that agrees, and file dialogs that answer with what the test tells it.
//
// The test speaks to it on its standard input, one line each, and it answers
// each line with "e2e-ack N" (N counting from 1) once it is done:
//   dialog PATH     the next file dialog answers PATH (with
//                   TUQ_E2E_NATIVE_DIALOGS set, the program's own native
//                   dialog, answered through the X server's test pointer,
//                   its window given the keyboard back once it is gone)
//   hand PATH       a later start of the program in a process of its own
//                   (--hand-over) hands PATH to this instance, which runs as
//                   the one instance of its own application id
//   kill page       the page's web processes killed, as when the page crashes;
//                   answered once the program has loaded the page again
//   scheme dark     the desktop's colour scheme (or "scheme light")
//   key tab         Tab pressed on the X server's test keyboard, into the
//                   main window once it has the keyboard ("key shift-tab":
//                   with Shift held, which a keyboard sends as ISO_Left_Tab)
// Its input closing ends it.
//
// With "--updates ENDPOINT FINGERPRINT KEY PREFIX" after the configuration,
// the program looks for updates at ENDPOINT, trusting release manifests
// signed under the key of FINGERPRINT, and installs them with the updater,
// whose minisign public key is the file KEY, into the tree PREFIX (as if it
// ran from there); a restart into the installed version prints
// "e2e-restart". Only this test program's own code can name them: the
// program reads no such setting.

#include <filesystem>
#include <string>
#include <vector>

namespace tuq::e2e {

// The program with its configuration at `config` and the arguments after
// it; the exit status.
int run_instance(const std::filesystem::path& config, const std::vector<std::string>& arguments);

// A later start of the program with the file `path`, as a file manager
// starts it: it hands the file to the instance that runs as `application`
// on the session bus and ends (0), or fails when no instance took it.
int run_later_start(const std::string& application, const std::filesystem::path& config, const std::string& path);

}  // namespace tuq::e2e
