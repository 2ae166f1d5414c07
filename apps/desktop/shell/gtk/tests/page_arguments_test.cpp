#include "tuq/shell/gtk/page_arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tuq::shell::gtk {
namespace {

// A script engine of its own, as the page's call arrives in this process.
class Engine {
 public:
  Engine() : context_(jsc_context_new()) {}
  ~Engine() { g_object_unref(context_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The value of `script`; the caller drops its reference.
  JSCValue* evaluate(const std::string& script) {
    return jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
  }
  std::string text_of(const std::string& script) {
    JSCValue* value = evaluate(script);
    gchar* text = jsc_value_to_string(value);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

// The byte values of a text, as the bridge script sends the arguments' JSON.
std::string byte_list(std::string_view text) {
  std::string list = "[";
  for (const char c : text) list += std::to_string(static_cast<unsigned char>(c)) + ",";
  return list + "]";
}

TEST(PageArguments, TheJsonTextIsReadFromItsByteValues) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> json;  // nothing: refused
  };
  const Case cases[] = {
      {"a password in a record", byte_list(R"({"form":{"password":"plum-orbit"}})"),
       R"({"form":{"password":"plum-orbit"}})"},
      {"UTF-8 as it was encoded", byte_list("{\"name\":\"\xc3\xa9t\xc3\xa9\"}"), "{\"name\":\"\xc3\xa9t\xc3\xa9\"}"},
      {"nothing", "[]", ""},
      {"a value past a byte", "[123, 256, 125]", std::nullopt},
      {"a negative value", "[123, -1, 125]", std::nullopt},
      {"a fraction", "[123, 1.5, 125]", std::nullopt},
      {"a text among the values", "[123, '1', 125]", std::nullopt},
      {"a hole", "[123, , 125]", std::nullopt},
      {"no list", "({length: 2, 0: 123, 1: 125})", std::nullopt},
      {"a string", "'{}'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    JSCValue* bytes = engine.evaluate(c.script);
    const auto json = page_arguments_json(bytes);
    g_object_unref(bytes);
    if (c.json) {
      ASSERT_TRUE(json) << json.error();
      EXPECT_EQ(*json, *c.json);
    } else {
      ASSERT_FALSE(json);
      EXPECT_EQ(json.error(), "the bridge expects JSON arguments");
    }
  }
}

// The list belongs to WebKit's script engine: reading it changes nothing in it.
TEST(PageArguments, TheEnginesListIsOnlyRead) {
  Engine engine;
  const std::string json = R"({"password":"plum-orbit"})";
  JSCValue* bytes = engine.evaluate("globalThis.sent = " + byte_list(json) + "; sent");
  ASSERT_TRUE(page_arguments_json(bytes));
  g_object_unref(bytes);
  EXPECT_EQ(engine.text_of("String.fromCharCode(...sent)"), json);
}

}  // namespace
}  // namespace tuq::shell::gtk
