#include "ui/view_canvas.h"

#include "ui/ui_texts.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

void ViewCanvas::Text(const QRect& r96, const std::string& text, const QFont& font, const QColor& color,
                      unsigned flags, const std::string& shown) {
  if (text.empty()) return;
  if (record) record->push_back(text);
  DrawUiText(p, s(r96.x(), r96.y(), r96.width(), r96.height()), Q(shown.empty() ? text : shown), font, color,
             flags);
}

void ViewCanvas::FittedText(const QRect& r96, const QFont& font, const QColor& color, unsigned flags,
                            const std::function<std::string(size_t)>& compose) {
  const QRect box = s(r96.x(), r96.y(), r96.width(), r96.height());
  size_t chars = kMaxShownNameChars;
  std::string text = compose(chars);
  while (chars > 8 && UiTextHeight(p.device(), box, Q(text), font, flags) > box.height() + 1) {
    chars = chars * 3 / 4;
    text = compose(chars);
  }
  Text(r96, text, font, color, flags);
}
