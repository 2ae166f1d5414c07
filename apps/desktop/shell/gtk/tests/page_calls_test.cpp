// Every frame of a page reaches the window's message handler, whatever its
// origin; a call is taken only with the token of the window's own document.
#include "../src/page_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tuq::shell::gtk {
namespace {

TEST(PageCall, AMessageWithoutTheWindowsTokenIsRefusedUnanswered) {
  JSCContext* context = jsc_context_new();
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no token", "({id: 1, cmd: 'state', json: []})"},
      {"another window's token", "({id: 1, token: 'b0b0', cmd: 'state', json: []})"},
      {"the token as a number", "({id: 1, token: 4321, cmd: 'state', json: []})"},
      {"the token with more after it", "({id: 1, token: 'a11ce ', cmd: 'state', json: []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSCValue* message = jsc_context_evaluate(context, c.message.c_str(), -1);
    // No web view is needed: a refused call is never answered.
    EXPECT_FALSE(page_call(message, nullptr, "main", "a11ce", nullptr));
    g_object_unref(message);
  }
  g_object_unref(context);
}

}  // namespace
}  // namespace tuq::shell::gtk
