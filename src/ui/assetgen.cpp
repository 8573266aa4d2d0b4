// Build tool: renders the drawn images (art.h) to the PNG files that become the
// application's resources. Usage: tovi_ui_assetgen <output folder>
#include <QDir>
#include <QImage>

#include <cstdio>

#include "ui/art.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  using namespace tovi::ui;
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(".")) return 1;
  const QColor white(Qt::white), grey(0x83, 0x94, 0xA5);
  struct Item {
    const char* name;
    QImage img;
  } items[] = {
      {"logo.png", drawLogo(512)},
      {"check.png", drawCheck(12, white)},
      {"check@2x.png", drawCheck(24, white)},
      {"chevron.png", drawChevron(10, 6, grey)},
      {"chevron@2x.png", drawChevron(20, 12, grey)},
  };
  for (const auto& it : items) {
    if (!it.img.save(out.filePath(QString::fromLatin1(it.name)), "PNG")) {
      std::fprintf(stderr, "assetgen: cannot write %s\n", it.name);
      return 1;
    }
  }
  return 0;
}
