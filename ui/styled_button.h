#pragma once
// A button drawn in one of the window's six styles.
#include <QAbstractButton>

class FontSet;

enum class ButtonStyle { Primary = 0, Secondary = 1, Danger = 2, Success = 3, Toggle = 4, Gear = 5 };

class StyledButton : public QAbstractButton {
 public:
  StyledButton(ButtonStyle style, const FontSet& fonts, int dpi, QWidget* parent);

  ButtonStyle Style() const { return style_; }
  void SetStyle(ButtonStyle style);
  // The tick of a toggle; the owner decides what a click means.
  void SetOn(bool on);
  bool IsOn() const { return on_; }
  // The gear shows this text when the symbol font lacks the glyph.
  void SetGearFallback(bool useText) { gearAsText_ = useText; update(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ButtonStyle style_;
  const FontSet& fonts_;
  int dpi_;
  bool on_ = false;
  bool gearAsText_ = false;
};
