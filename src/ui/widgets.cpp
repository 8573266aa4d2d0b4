#include "ui/widgets.h"

#include <QFontMetrics>
#include <QPushButton>
#include <QStyle>

#include "ui/constants.h"
#include "ui/format.h"

namespace tovi::ui {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return l;
}

std::string elided(const QFont& font, std::string_view text, int width) {
  return ss(QFontMetrics(font).elidedText(qs(oneLine(text, kNameChars)), Qt::ElideRight, width));
}

QFrame* separator(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("role", "separator");
  f->setFrameShape(QFrame::NoFrame);
  f->setFixedHeight(1);
  return f;
}

void setImportance(QWidget* button, const char* importance) {
  button->setProperty("importance", importance);
  button->style()->unpolish(button);
  button->style()->polish(button);
}

namespace {

QMessageBox* box(QWidget* parent, QMessageBox::Icon icon, std::string_view title,
                 std::string_view text) {
  auto* b = new QMessageBox(icon, qs(title), qs(plainLines(text, kMessageChars)), QMessageBox::Ok,
                            parent);
  b->setTextFormat(Qt::PlainText);
  b->setAttribute(Qt::WA_DeleteOnClose);
  b->setEscapeButton(QMessageBox::Ok);
  b->open();
  return b;
}

}  // namespace

QMessageBox* showInfo(QWidget* parent, std::string_view text, std::string_view title) {
  return box(parent, QMessageBox::Information, title, text);
}

QMessageBox* showError(QWidget* parent, std::string_view text) {
  return box(parent, QMessageBox::Critical, "Tovi — ошибка", text);
}

QMessageBox* askConfirm(QWidget* parent, std::string_view title, std::string_view text,
                        std::function<void()> onYes) {
  auto* b = new QMessageBox(QMessageBox::Question, qs(title), qs(text),
                            QMessageBox::Yes | QMessageBox::No, parent);
  b->setTextFormat(Qt::PlainText);
  b->setAttribute(Qt::WA_DeleteOnClose);
  b->button(QMessageBox::Yes)->setText("Да");
  b->button(QMessageBox::No)->setText("Нет");
  b->setDefaultButton(QMessageBox::No);
  b->setEscapeButton(QMessageBox::No);
  QObject::connect(b, &QMessageBox::finished, b, [b, onYes = std::move(onYes)](int) {
    if (b->clickedButton() == b->button(QMessageBox::Yes) && onYes) onYes();
  });
  b->open();
  return b;
}

}  // namespace tovi::ui
