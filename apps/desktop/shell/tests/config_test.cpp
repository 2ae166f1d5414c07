#include "tuq/shell/config.hpp"

#include <gtest/gtest.h>

#include "tuq/app/update.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/csp.hpp"

namespace tuq::shell {
namespace {

TEST(BuiltInConfig, HoldsOneMainWindow) {
  const auto config = built_in_config();
  EXPECT_EQ(config.product_name, "Quillora");
  EXPECT_EQ(config.main_program_name, "tuq-desktop");
  EXPECT_EQ(config.identifier, "org.tuq.desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillora");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.inner_size, (Size{980, 740}));
  EXPECT_EQ(w.min_inner_size, (Size{760, 560}));
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focused && w.create_at_start);
  EXPECT_FALSE(w.centred || w.x || w.y || w.content_protected || w.zoom_hotkeys);
  EXPECT_FALSE(config.global_script_object);
  EXPECT_TRUE(config.security.freeze_prototype);
}

TEST(BuiltInConfig, PolicyIsThirteenDirectivesInOrder) {
  const auto policy = parse_policy(built_in_config().security.content_security_policy);
  // Vector equality is ordered, so moving a directive or a source within one fails even if the
  // policy means the same.
  const std::vector<CspDirective> expected{
      {"default-src", {"'self'"}},      {"script-src", {"'self'"}}, {"style-src", {"'self'"}},
      {"img-src", {"'self'", "data:"}}, {"font-src", {"'self'"}},   {"connect-src", {"'none'"}},
      {"object-src", {"'none'"}},       {"base-uri", {"'none'"}},   {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},  {"frame-src", {"'none'"}},  {"child-src", {"'none'"}},
      {"worker-src", {"'none'"}},
  };
  EXPECT_EQ(policy, expected);
  // The round trip must give back the identical string, so the built-in text has to keep the
  // spacing and separators that write_policy produces.
  EXPECT_EQ(write_policy(policy), built_in_config().security.content_security_policy);
}

TEST(BuiltInConfig, UpdaterIsTheOnlyPluginWithSettings) {
  const auto config = built_in_config();
  ASSERT_EQ(config.plugins.by_plugin.size(), 1u);
  const auto* updater = config.plugins.by_plugin.at("updater").as_object();
  ASSERT_TRUE(updater);
  ASSERT_EQ(updater->size(), 2u);
  // Members are read by position, so their order in the settings counts as well as their names.
  EXPECT_EQ((*updater)[0].key, "pubkey");
  ASSERT_TRUE((*updater)[0].value.as_string());
  EXPECT_EQ((*updater)[0].value.as_string()->size(), 152u);
  EXPECT_EQ(*(*updater)[0].value.as_string(), updater_public_key());
  EXPECT_EQ((*updater)[1].key, "requireSignedVersion");
  EXPECT_EQ((*updater)[1].value, json::Value(true));
}

TEST(SemanticVersion, Parsing) {
  EXPECT_EQ(parse_semantic_version("0.1.8"), (SemanticVersion{0, 1, 8, "", ""}));
  // The hyphen and plus only separate: "rc.1" and "build.5" are stored without them.
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build.5"), (SemanticVersion{1, 2, 3, "rc.1", "build.5"}));
  // Each string breaks the grammar in some way: too few or too many numbers, a leading zero, an
  // empty suffix or identifier, letters, a sign.
  for (const char* bad :
       {"", "1", "1.2", "1.2.", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3.4", "a.b.c", "1..3", "1.2.3-a..b", "-1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(ShellContext, BuilderFillsTheRecord) {
  std::vector<std::uint32_t> asked;
  // Records each requested width and returns a zeroed image of four bytes per pixel, 4096 for 32
  // by 32; widening w first keeps the product out of 32-bit arithmetic.
  const IconLoader loader = [&](std::uint32_t w, std::uint32_t h) -> std::expected<RgbaImage, std::string> {
    asked.push_back(w);
    return RgbaImage{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  };
  auto context = build_shell_context(embedded_assets(), loader, 0);
  ASSERT_TRUE(context);
  // A requested size of 0 ends up as a single load at width 32.
  EXPECT_EQ(asked, std::vector<std::uint32_t>{32});
  ASSERT_TRUE(context->default_window_icon);
  EXPECT_EQ(context->default_window_icon->width, 32u);
  EXPECT_EQ(context->package.name, "Quillora");
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 1, 8, "", ""}));
  // What Settings' About shows (the shell's version) is what the update
  // check compares and the packages are named by: the project's one version.
  EXPECT_EQ(context->config.version, app::running_version());
  EXPECT_EQ(context->package.package_name, "tuq-desktop");
  EXPECT_FALSE(context->app_icon);
  EXPECT_FALSE(context->plugin_global_scripts);
  EXPECT_FALSE(context->isolation_pattern);
  ASSERT_TRUE(context->authority);
  EXPECT_EQ(context->authority->catalogue().size(), 14u);
  EXPECT_EQ(context->assets.files().size(), embedded_assets().files().size());
}

TEST(ShellContext, AnIconThatFailsToLoadIsLeftOut) {
  // The loader's error must not fail the whole build: the context still comes back, only without
  // its icon.
  const IconLoader failing = [](std::uint32_t, std::uint32_t) -> std::expected<RgbaImage, std::string> {
    return std::unexpected(std::string("no icon"));
  };
  auto context = build_shell_context(embedded_assets(), failing, 48);
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->default_window_icon);
}

TEST(ShellContext, BuildsOnItsOwnThread) {
  std::string reason;
  auto context = build_shell_context_on_thread(embedded_assets(), nullptr, 32, &reason);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->config.windows.at(0).label, "main");
}

}  // namespace
}  // namespace tuq::shell
