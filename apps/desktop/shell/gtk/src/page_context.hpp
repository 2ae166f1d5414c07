#pragma once

// The web context every window's view shares: the page scheme, served from
// the asset table with its content security policy, and in test builds the
// WebDriver automation.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <vector>

#include "tuq/shell/context.hpp"

namespace tuq::shell::gtk {

class PageContext {
 public:
  // An automation session asks `automation_view` for its browsing context;
  // without it, no session may drive the windows.
  PageContext(std::shared_ptr<const ShellContext> context, std::function<WebKitWebView*()> automation_view);
  ~PageContext();
  PageContext(const PageContext&) = delete;
  PageContext& operator=(const PageContext&) = delete;

  // Made on first use; with automation, before the first window, so that its
  // inspector server is there for the driver.
  WebKitWebContext* get();

 private:
  static void on_automation_started(WebKitWebContext* web_context, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_web_view(WebKitAutomationSession* session, gpointer data);
  static void forget_session(gpointer data, GObject* session);

  std::shared_ptr<const ShellContext> context_;
  std::function<WebKitWebView*()> automation_view_;
  WebKitWebContext* web_context_ = nullptr;
  // The sessions still there, which hold a handler of this object's:
  // disconnected before it goes. Watched, not held: a session the driver
  // deleted must be let go for the deletion to end.
  std::vector<GObject*> sessions_;
};

}  // namespace tuq::shell::gtk
