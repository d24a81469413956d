#include "server/fonts.h"

#include <gtest/gtest.h>

#include "server/text_layout.h"

namespace {

TEST(Fonts, ArialResolvesToLiberationSans) {
  const FontPtr font = LoadFont("Arial", 52);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(ResolvedFamily(font.get()), "Liberation Sans");
}

// A bitmap face would come back at one of its fixed sizes; a scalable one grows with the
// size asked for.
TEST(Fonts, ArialIsScalable) {
  const FontPtr small = LoadFont("Arial", 52);
  const FontPtr huge = LoadFont("Arial", 250);
  const TextSize smallSize = MeasureText(small.get(), "00:05:00");
  const TextSize hugeSize = MeasureText(huge.get(), "00:05:00");
  ASSERT_GT(smallSize.width, 0);
  const double ratio = static_cast<double>(hugeSize.width) / smallSize.width;
  EXPECT_NEAR(ratio, 250.0 / 52.0, 0.1);
}

TEST(Fonts, FrameFontsGrowFromSmallToHuge) {
  const Fonts fonts = LoadFonts();
  ASSERT_TRUE(fonts.small && fonts.large && fonts.huge);
  for (const PangoFontDescription* font : {fonts.small.get(), fonts.large.get(), fonts.huge.get()})
    EXPECT_EQ(ResolvedFamily(font), "Liberation Sans");
  const int32_t small = MeasureText(fonts.small.get(), "0").height;
  const int32_t large = MeasureText(fonts.large.get(), "0").height;
  const int32_t huge = MeasureText(fonts.huge.get(), "0").height;
  EXPECT_LT(small, large);
  EXPECT_LT(large, huge);
  // Point sizes at 96 dpi: a 250-point line is well over 250 pixels tall.
  EXPECT_GT(huge, 300);
}

}  // namespace
