#pragma once

// The bridge's side in the program's process: a page's message read into a
// command call, and the call's answer handed back to the document that made
// it. Nothing of WebKit's script engine is kept past the message handler.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tuq/shell/bridge.hpp"

namespace tuq::shell::gtk {

// The documents a window's web view has shown: a call's answer goes to the
// document that made it or nowhere. Read and written on the main thread only.
struct PageLoads {
  std::uint64_t current = 0;  // one more for each document committed or lost
  bool closed = false;        // the window is gone
};

// The call one message of `view`'s page makes, on the main thread, inside
// the message handler: read whole there, with its answer bound to the
// document `loads` counts now. Nothing when the message is no call the bridge
// script makes, or it was answered at once with what is wrong with it.
// `label` is the shell's own name of the window, never anything the page said.
// A message without the window's token came from a frame of the page, not
// its own document: it is refused without an answer.
std::optional<CommandCall> page_call(JSCValue* message, WebKitWebView* view, std::string_view label,
                                     std::string_view window_token, std::shared_ptr<const PageLoads> loads);

}  // namespace tuq::shell::gtk
