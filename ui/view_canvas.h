#pragma once
// What a view draws on: texts at 96-DPI positions, scaled to the window's
// DPI, recorded in drawing order when `record` is given (diagnostics and
// tests).
#include <QPainter>
#include <QRect>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ui/ui_style.h"

struct ViewCanvas {
  QPainter& p;
  const Scale& s;
  std::vector<std::string>* record;

  // `shown`, when given, is what is drawn in place of `text`.
  void Text(const QRect& r96, const std::string& text, const QFont& font, const QColor& color,
            unsigned flags = kAlignRight, const std::string& shown = {});
  // A text with outside names in it (`compose` given the longest name
  // length to use): long, wide names are shortened further until the text
  // fits its box instead of running over the lines below.
  void FittedText(const QRect& r96, const QFont& font, const QColor& color, unsigned flags,
                  const std::function<std::string(size_t)>& compose);
};
