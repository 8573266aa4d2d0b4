/*
 * Checks the table lookups, the hex parser and the finished style sheet against literal values,
 * then probes the images drawn by ui/art.h. installBrandTheme is not called here.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include "ui/art.h"

namespace tovi::ui {
namespace {

TEST(Theme, ColourTable) {
  struct Case {
    const char* name;
    QRgb want;
  } cases[] = {
      {"primary", 0xFF0665E6},     {"focus", 0x5A0665E6},      {"pressed", 0x240665E6},
      {"hover", 0xFFF1F6FE},       {"background", 0xFFFAFBFD}, {"foreground", 0xFF1A1A1A},
      {"inputBorder", 0xFFD0DCE8}, {"disabled", 0xFF8394A5},   {"shadow", 0x1E0F182A},
      {"error", 0xFFC8392B},       {"success", 0xFF1A7A4A},    {"warning", 0xFFA85F00},
  };
  // Comparing rgba() covers alpha as well, so a "focus" that came back opaque would fail. The
  // ASSERT stops the test before an empty optional is dereferenced.
  for (const auto& c : cases) {
    auto got = brandColor(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->rgba(), c.want) << c.name;
  }
  EXPECT_FALSE(brandColor("hyperlink"));
  EXPECT_EQ(brandSize("padding"), 5);
  EXPECT_EQ(brandSize("inputRadius"), 6);
  EXPECT_EQ(brandSize("selectionRadius"), 6);
  EXPECT_FALSE(brandSize("iconInline"));
}

TEST(Theme, Hex) {
  EXPECT_EQ(hex("#c8392b"), hex("#C8392B"));
  EXPECT_EQ(hex("#C8392B").rgba(), 0xFFC8392B);
  EXPECT_EQ(hex("C8392B").rgba(), 0xFF000000);   // six characters: opaque black
  EXPECT_EQ(hex("#C8392").rgba(), 0xFF000000);   // too short
  EXPECT_EQ(hex("#zz0000").rgba(), 0xFF000000);  // not hexadecimal counts as 0
  EXPECT_EQ(hex("#0g6fE6").rgba(), 0xFF006FE6);  // "0g": 0 and 0
  EXPECT_EQ(hex("#0665E6"), *brandColor("primary"));
}

TEST(Theme, StyleSheetCarriesTheTable) {
  const QString css = brandStyleSheet();
  // A percent sign left over means a placeholder without a value. It also means that the template
  // cannot use percent signs for anything else.
  EXPECT_FALSE(css.contains('%')) << "every placeholder filled";
  EXPECT_TRUE(css.contains("rgba(6, 101, 230, 255)"));  // primary
  EXPECT_TRUE(css.contains("border-radius: 6px"));
  EXPECT_TRUE(css.contains("padding: 5px"));
}

// Single pixels of the 512-pixel logo stand for its parts, so a change in the drawing's geometry
// may require new coordinates. The 16-pixel logo is only checked for being an image at all.
TEST(Art, LogoIsASquareTile) {
  const QImage logo = drawLogo(512);
  ASSERT_EQ(logo.size(), QSize(512, 512));
  EXPECT_TRUE(logo.hasAlphaChannel());
  EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);                // outside the rounded tile
  EXPECT_EQ(qAlpha(logo.pixel(256, 60)), 255);           // the tile
  EXPECT_GT(qBlue(logo.pixel(256, 60)), 180);            // blue
  EXPECT_EQ(logo.pixel(256, 125), qRgb(255, 255, 255));  // the screen's frame
  EXPECT_FALSE(drawLogo(16).isNull());
  const QImage check = drawCheck(12, Qt::white);
  EXPECT_EQ(check.size(), QSize(12, 12));
}

}  // namespace
}  // namespace tovi::ui
