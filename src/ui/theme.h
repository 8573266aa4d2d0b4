// brandTheme: the application's look. One colour table and three sizes become a light
// palette (the same under a dark system appearance) and one style sheet; the embedded fonts
// (Geologica for text, JetBrains Mono for IDs) and the logo come from the resources.
#pragma once

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

#include <optional>
#include <string_view>

namespace tovi::ui {

// A colour of the table by name ("primary", "inputBorder", ...); empty for other names,
// which keep the toolkit's light defaults.
std::optional<QColor> brandColor(std::string_view name);
// "padding" 5, "inputRadius" 6, "selectionRadius" 6; empty for other names.
std::optional<int> brandSize(std::string_view name);
// An opaque colour from "#RRGGBB"; any other text gives opaque black, a digit that is not
// hexadecimal counts as 0.
QColor hex(std::string_view text);

// The style sheet built from the table and sizes.
QString brandStyleSheet();

// Which embedded files loaded (each may be missing; the look then falls back).
struct ThemeAssets {
  bool geologica = false;
  bool mono = false;
  bool logo = false;
};
// Loads the fonts and installs the Fusion style, the palette, the style sheet and the
// application font. Call once, after the QApplication exists.
ThemeAssets installBrandTheme(QApplication& app);

// JetBrains Mono when it loaded, else the system's fixed-pitch font.
QFont monoFont(int pointSize, bool bold);
// The logo; null when the resource is missing.
QIcon logoIcon();

}  // namespace tovi::ui
