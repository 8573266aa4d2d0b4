/*
 * Turns two constexpr tables, colours and sizes, into the application's look. The lookups by name
 * feed both a QPalette and a style sheet, so the two agree wherever they use the same entry.
 * installBrandTheme drives the work: it registers the embedded fonts, sets the style and palette,
 * then the font, the style sheet and the icon, and reports which assets it found. The monospace
 * family found on the way stays in gMono, which monoFont reads later; until installation has run,
 * monoFont gives the system's fixed font.
 */
#include "ui/theme.h"

#include <QFile>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

#include <array>

#include "base/log.h"

namespace tovi::ui {
namespace {

// The name is both the lookup key and the text between percent signs in the style sheet template,
// so renaming an entry means changing the template and the color() calls too. Alpha comes first in
// the value: 0x5A0665E6 is alpha 90, red 6, green 101, blue 230.
struct Named {
  std::string_view name;
  QRgb rgba;  // 0xAARRGGBB
};

// The colour table. Every six-digit value is opaque.
constexpr std::array kColors = {
    Named{"primary", 0xFF0665E6},
    Named{"focus", 0x5A0665E6},
    Named{"pressed", 0x240665E6},
    Named{"hover", 0xFFF1F6FE},
    Named{"button", 0xFFF5F8FB},
    Named{"disabledButton", 0xFFEBF0F6},
    Named{"background", 0xFFFAFBFD},
    Named{"foreground", 0xFF1A1A1A},
    Named{"foregroundOnPrimary", 0xFFFFFFFF},
    Named{"menuBackground", 0xFFFFFFFF},
    Named{"overlayBackground", 0xFFFFFFFF},
    Named{"inputBackground", 0xFFFFFFFF},
    Named{"inputBorder", 0xFFD0DCE8},
    Named{"placeholder", 0xFF8394A5},
    Named{"disabled", 0xFF8394A5},
    Named{"separator", 0xFFEBF0F6},
    Named{"selection", 0xFFDDE9FB},
    Named{"scrollBar", 0xFFA8BDD0},
    Named{"shadow", 0x1E0F182A},
    Named{"error", 0xFFC8392B},
    Named{"success", 0xFF1A7A4A},
    Named{"warning", 0xFFA85F00},
};

// Sizes end up in front of "px" in the style sheet. Unlike colours, their names are not the
// placeholders: "padding" fills %pad%, "inputRadius" %radius% and "selectionRadius" %selRadius%.
struct Sized {
  std::string_view name;
  int value;
};
constexpr std::array kSizes = {
    Sized{"padding", 5},
    Sized{"inputRadius", 6},
    Sized{"selectionRadius", 6},
};

// Value of one hexadecimal digit in either case: '7' gives 7, 'c' and 'C' give 12. Any other
// character gives 0, so a caller cannot tell it from a real '0'.
int hb(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The name must be in kColors: the optional is dereferenced without a check. Use brandColor for
// names that may be absent.
QColor color(std::string_view name) {
  return *brandColor(name);
}

// "rgba(r, g, b, a)" for the style sheet.
QString css(std::string_view name) {
  // Alpha is written on the same 0 to 255 scale as the other channels: "pressed", 0x240665E6,
  // becomes "rgba(6, 101, 230, 36)".
  const QColor c = color(name);
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QString gMono;  // the loaded JetBrains Mono family; UI thread only, set once

// Registers one font file with the application and returns the first family name it declares. The
// name comes from the font itself, not from the path. Empty means that the file did not load or
// declared no family.
QString addFont(const char* path) {
  const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
  if (id < 0) return {};
  const QStringList fams = QFontDatabase::applicationFontFamilies(id);
  return fams.isEmpty() ? QString() : fams.front();
}

}  // namespace

// A linear scan with exact, case-sensitive matching. fromRgba matters: the QColor constructor that
// takes a QRgb ignores alpha, which would make "focus", "pressed" and "shadow" opaque.
std::optional<QColor> brandColor(std::string_view name) {
  for (const auto& c : kColors)
    if (c.name == name) return QColor::fromRgba(c.rgba);
  return std::nullopt;
}

std::optional<int> brandSize(std::string_view name) {
  for (const auto& s : kSizes)
    if (s.name == name) return s.value;
  return std::nullopt;
}

// Reads three pairs of digits by position. "#C8392B" gives 16 * 12 + 8 = 200, 16 * 3 + 9 = 57 and
// 16 * 2 + 11 = 43. A pair is at most 16 * 15 + 15 = 255, so the channels stay in QColor's range.
QColor hex(std::string_view text) {
  int r = 0, g = 0, b = 0;
  // The size is tested first, so text[0] is not read from an empty view.
  if (text.size() == 7 && text[0] == '#') {
    r = 16 * hb(text[1]) + hb(text[2]);
    g = 16 * hb(text[3]) + hb(text[4]);
    b = 16 * hb(text[5]) + hb(text[6]);
  }
  return QColor(r, g, b, 255);
}

// Fills the %name% placeholders of a fixed template by plain text replacement. A placeholder with
// no matching entry would stay in the result, so a new one needs a colour in kColors or a replace
// call of its own at the end.
QString brandStyleSheet() {
  const int pad = *brandSize("padding");
  const int radius = *brandSize("inputRadius");
  const int selRadius = *brandSize("selectionRadius");
  QString s = R"(
QWidget { color: %foreground%; }
QToolTip { background: %overlayBackground%; color: %foreground%; border: 1px solid %inputBorder%; padding: 4px; }
QLabel:disabled, QCheckBox:disabled { color: %disabled%; }
QLabel[role="title"] { color: %disabled%; }
QLabel[role="hint"] { color: %placeholder%; }
QLabel[role="id"] { color: %primary%; }
QLabel[role="waiting"] { color: %placeholder%; }
QLabel[role="header"] { color: %foreground%; padding-top: 6px; }
QFrame[role="separator"] { background: %separator%; border: none; min-height: 1px; max-height: 1px; }

QLineEdit {
  background: %inputBackground%; border: 1px solid %inputBorder%; border-radius: %radius%px;
  padding: %pad%px 8px; selection-background-color: %selection%; selection-color: %foreground%;
}
QLineEdit:hover { border-color: %scrollBar%; }
QLineEdit:focus { border: 1px solid %primary%; }
QLineEdit:disabled { background: %disabledButton%; color: %disabled%; border-color: %separator%; }

QPushButton {
  background: %button%; border: 1px solid %inputBorder%; border-radius: %radius%px;
  padding: %pad%px 14px; min-height: 18px;
}
QPushButton:hover { background: %hover%; border-color: %scrollBar%; }
QPushButton:focus { border-color: %primary%; }
QPushButton:pressed { background: %pressed%; }
QPushButton:disabled { background: %disabledButton%; color: %disabled%; border-color: %separator%; }
QPushButton[importance="high"] { background: %primary%; color: %foregroundOnPrimary%; border: 1px solid %primary%; font-weight: 600; }
QPushButton[importance="high"]:hover { background: #1A74EE; }
QPushButton[importance="high"]:focus { border: 2px solid #0A3F8F; }
QPushButton[importance="high"]:pressed { background: #0553BD; }
QPushButton[importance="low"] { background: transparent; border-color: transparent; }
QPushButton[importance="low"]:hover { background: %hover%; }
QPushButton[importance="low"]:focus { border-color: %primary%; }
QPushButton[importance="danger"] { background: %error%; color: %foregroundOnPrimary%; border: 1px solid %error%; font-weight: 600; }
QPushButton[importance="danger"]:hover { background: #B73326; }
QPushButton[importance="danger"]:focus { border: 2px solid #7A1F16; }
QPushButton[importance="danger"]:pressed { background: #A12D21; }
QPushButton[role="computer"] { text-align: left; padding-left: 10px; }
QPushButton[compact="true"] { padding-left: 6px; padding-right: 6px; }

QComboBox {
  background: %inputBackground%; border: 1px solid %inputBorder%; border-radius: %radius%px;
  padding: %pad%px 8px;
}
QComboBox:hover { border-color: %scrollBar%; }
QComboBox:focus { border-color: %primary%; }
QComboBox::drop-down { border: none; width: 24px; }
QComboBox::down-arrow { image: url(:/ui/chevron.png); width: 10px; height: 6px; }
QComboBox QAbstractItemView {
  background: %menuBackground%; border: 1px solid %inputBorder%; outline: none;
  selection-background-color: %selection%; selection-color: %foreground%;
}

QCheckBox { spacing: 8px; padding: 2px 4px; border-radius: %selRadius%px; }
QCheckBox:focus { background: %hover%; }
QCheckBox::indicator {
  width: 16px; height: 16px; border: 1px solid %inputBorder%; border-radius: 4px;
  background: %inputBackground%;
}
QCheckBox::indicator:hover { border-color: %primary%; }
QCheckBox::indicator:checked { background: %primary%; border-color: %primary%; image: url(:/ui/check.png); }
QCheckBox::indicator:disabled { background: %disabledButton%; border-color: %separator%; }
QCheckBox::indicator:checked:disabled { background: %scrollBar%; border-color: %scrollBar%; }

QProgressBar {
  background: %disabledButton%; border: none; border-radius: 4px; min-height: 8px; max-height: 8px;
  text-align: center; color: transparent;
}
QProgressBar::chunk { background: %primary%; border-radius: 4px; }

QListWidget {
  background: %inputBackground%; border: 1px solid %inputBorder%; border-radius: %radius%px;
  padding: 4px; outline: none;
}
QListWidget::item { padding: 6px 6px; border-radius: %selRadius%px; }
QListWidget::item:selected { background: %selection%; color: %foreground%; }
QListWidget::item:hover { background: %hover%; }
QScrollArea { border: 1px solid %inputBorder%; border-radius: %radius%px; background: %inputBackground%; }
QScrollArea > QWidget > QWidget { background: %inputBackground%; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: %scrollBar%; border-radius: 3px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QMenu { background: %menuBackground%; border: 1px solid %inputBorder%; padding: 4px; }
QMenu::item { padding: 6px 18px; border-radius: %selRadius%px; }
QMenu::item:selected { background: %selection%; }
QMessageBox, QDialog { background: %background%; }
)";
  // The pattern includes both percent signs, which keeps similar names apart: "%disabled%" does
  // not match inside "%disabledButton%". The inserted values contain no percent sign, so the order
  // of replacements has no effect. The name is passed with its length because a string_view need
  // not end in a null character.
  for (const auto& c : kColors)
    s.replace(QString("%%1%").arg(QString::fromLatin1(c.name.data(), c.name.size())), css(c.name));
  s.replace("%pad%", QString::number(pad));
  s.replace("%radius%", QString::number(radius));
  s.replace("%selRadius%", QString::number(selRadius));
  return s;
}

// The fonts are loaded first because the application font below needs the family name. A missing
// font or logo does not stop the installation; it only clears its flag in the result.
ThemeAssets installBrandTheme(QApplication& app) {
  ThemeAssets got;
  QString text;
  // All the weights are registered, and the first family that loads becomes the text font. If the
  // regular file fails, the family of a later one is used, so geologica is true as soon as one of
  // the three has loaded.
  for (const char* path : {":/fonts/Geologica-Regular.ttf", ":/fonts/Geologica-SemiBold.ttf",
                           ":/fonts/Geologica-Bold.ttf"}) {
    QString fam = addFont(path);
    if (!fam.isEmpty() && text.isEmpty()) text = fam;
  }
  got.geologica = !text.isEmpty();
  for (const char* path : {":/fonts/JetBrainsMono-Regular.ttf", ":/fonts/JetBrainsMono-Bold.ttf"}) {
    QString fam = addFont(path);
    if (!fam.isEmpty() && gMono.isEmpty()) gMono = fam;
  }
  got.mono = !gMono.isEmpty();
  got.logo = QFile::exists(":/ui/logo.png");
  if (!got.geologica) base::Log("[ui] шрифт Geologica не загружен — системный шрифт");

  // create returns null for a style it does not know, and then the current style stays. The
  // application takes ownership of the style it is given.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);

  // One light palette for every system appearance.
  QPalette pal;
  const QColor fg = color("foreground");
  pal.setColor(QPalette::Window, color("background"));
  pal.setColor(QPalette::WindowText, fg);
  pal.setColor(QPalette::Base, color("inputBackground"));
  pal.setColor(QPalette::AlternateBase, color("button"));
  pal.setColor(QPalette::Text, fg);
  pal.setColor(QPalette::Button, color("button"));
  pal.setColor(QPalette::ButtonText, fg);
  pal.setColor(QPalette::BrightText, color("foregroundOnPrimary"));
  pal.setColor(QPalette::Highlight, color("selection"));
  pal.setColor(QPalette::HighlightedText, fg);
  pal.setColor(QPalette::PlaceholderText, color("placeholder"));
  pal.setColor(QPalette::ToolTipBase, color("overlayBackground"));
  pal.setColor(QPalette::ToolTipText, fg);
  pal.setColor(QPalette::Link, color("primary"));
  pal.setColor(QPalette::Light, Qt::white);
  pal.setColor(QPalette::Midlight, color("separator"));
  pal.setColor(QPalette::Mid, color("inputBorder"));
  pal.setColor(QPalette::Dark, color("scrollBar"));
  pal.setColor(QPalette::Shadow, color("shadow"));
  // The two-argument setColor calls above write every colour group, the disabled one included, so
  // these overrides must come after them.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    pal.setColor(QPalette::Disabled, role, color("disabled"));
  pal.setColor(QPalette::Disabled, QPalette::Button, color("disabledButton"));
  pal.setColor(QPalette::Disabled, QPalette::Base, color("disabledButton"));
  app.setPalette(pal);

  // Without Geologica the application's current family is kept, but the size becomes 10 points in
  // both cases.
  QFont f = text.isEmpty() ? app.font() : QFont(text);
  f.setPointSize(10);
  app.setFont(f);
  app.setStyleSheet(brandStyleSheet());
  if (got.logo) app.setWindowIcon(logoIcon());
  return got;
}

// pointSize must be greater than zero, as QFont requires. The style hint asks Qt for another
// monospaced face should the chosen family not be matched.
QFont monoFont(int pointSize, bool bold) {
  QFont f = gMono.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont(gMono);
  f.setPointSize(pointSize);
  f.setBold(bold);
  f.setStyleHint(QFont::Monospace);
  return f;
}

// The icon is built on the first call and kept, so that call also settles whether it is null. The
// existence check leaves it without a file when the resource is absent.
QIcon logoIcon() {
  static const QIcon icon = [] {
    QIcon i;
    if (QFile::exists(":/ui/logo.png")) i.addFile(":/ui/logo.png");
    return i;
  }();
  return icon;
}

}  // namespace tovi::ui
