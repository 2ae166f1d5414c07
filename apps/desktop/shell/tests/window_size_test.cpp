// A window's size and least size fitted to the screen's work area, in
// logical pixels: the main window's settings on common screens at 100 % and
// 200 %, and a screen smaller than the pages themselves.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tuq/shell/config.hpp"
#include "tuq/shell/platform.hpp"

namespace tuq::shell {
namespace {

struct FitCase {
  std::string name;
  Size work_area;
  FittedSize expected;
};

TEST(FitToWorkArea, TheMainWindowFitsEachScreenItOpensOn) {
  const auto main = built_in_config().windows.front();
  ASSERT_EQ(main.label, "main");
  const FitCase cases[] = {
      // The settings as they are wherever they fit.
      {"1920x1080 at 100 %", {1920, 1052}, {{980, 740}, Size{760, 560}}},
      {"1366x768 at 100 %", {1366, 740}, {{980, 700}, Size{760, 560}}},
      // 960 x 540: the width fits, the height falls to the pages' least.
      {"1920x1080 at 200 %", {960, 512}, {{960, 472}, Size{760, 256}}},
      // 683 x 384: neither fits; the window stays inside the screen.
      {"1366x768 at 200 %", {683, 356}, {{683, 316}, Size{320, 256}}},
      // Smaller than the pages: the least size is what there is.
      {"a screen smaller than the pages", {300, 200}, {{300, 160}, Size{300, 160}}},
  };
  for (const auto& c : cases) {
    const auto fitted = fit_to_work_area(main.inner_size, main.min_inner_size, c.work_area);
    EXPECT_EQ(fitted.inner_size, c.expected.inner_size) << c.name;
    EXPECT_EQ(fitted.min_inner_size, c.expected.min_inner_size) << c.name;
  }
}

TEST(FitToWorkArea, AWindowWithoutLeastSizeOnlyShrinks) {
  const auto fitted = fit_to_work_area({920, 1000}, std::nullopt, {683, 356});
  EXPECT_EQ(fitted, (FittedSize{{683, 316}, std::nullopt}));
}

}  // namespace
}  // namespace tuq::shell
