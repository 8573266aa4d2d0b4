// BrandButton: the filled blue button of the main window's two main actions. Its caption is
// white, black while hovered and grey while disabled; the blue stays in every state.
#pragma once

#include <QPushButton>

namespace tovi::ui {

class BrandButton : public QPushButton {
  Q_OBJECT
 public:
  explicit BrandButton(const QString& text, QWidget* parent = nullptr);

  bool hovered() const { return hovered_; }
  // The caption's colour in the current state.
  QColor textColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  bool hovered_ = false;
};

}  // namespace tovi::ui
