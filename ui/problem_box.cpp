// The request form's problem box: a plain right-to-left text of at most
// kProblemLimit characters whose lines fit the 44 px box.
#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextFrame>
#include <algorithm>
#include <cmath>

#include "ui/window_impl.h"

void MainWindow::Impl::SetUpProblemBox() {
  editProblem = new QTextEdit(q);
  editProblem->setObjectName(QStringLiteral("editProblem"));
  editProblem->setAcceptRichText(false);
  editProblem->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editProblem->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editProblem->setFont(fonts.Get(FontRole::Problem));
  editProblem->setLayoutDirection(Qt::RightToLeft);
  editProblem->setTabChangesFocus(true);
  editProblem->document()->setDocumentMargin(s(2));
  QTextOption rtl = editProblem->document()->defaultTextOption();
  rtl.setTextDirection(Qt::RightToLeft);
  rtl.setAlignment(Qt::AlignRight | Qt::AlignAbsolute);
  editProblem->document()->setDefaultTextOption(rtl);
  TightenProblemLines();
  editProblem->hide();
}

void MainWindow::Impl::OnProblemChanged() {
  const QString text = editProblem->toPlainText();
  if (text.size() > kProblemLimit) {
    // Pasting can overshoot the limit; keep the first characters.
    QTextCursor cursor = editProblem->textCursor();
    const int pos = std::min<int>(cursor.position(), kProblemLimit);
    QSignalBlocker block(editProblem);
    editProblem->setPlainText(text.left(kProblemLimit));
    cursor = editProblem->textCursor();
    cursor.setPosition(pos);
    editProblem->setTextCursor(cursor);
  }
  TightenProblemLines();
  if (problemRequired) {
    problemRequired = false;
    q->update();
  }
}

// The fallback Persian face has a far taller line than Tahoma; without
// this the 44 px box would show a single line. Lines step at about the
// Windows spacing and the text moves up into the face's empty ascent.
void MainWindow::Impl::TightenProblemLines() {
  const QFont& font = fonts.Get(FontRole::Problem);
  const QFontMetricsF fm(font);
  const qreal step = std::ceil(font.pixelSize() * 1.3);
  if (fm.lineSpacing() <= step) return;
  QTextDocument* doc = editProblem->document();
  bool needed = false;
  for (QTextBlock b = doc->begin(); b.isValid() && !needed; b = b.next())
    needed = b.blockFormat().lineHeightType() != QTextBlockFormat::FixedHeight;
  if (!needed) return;
  QSignalBlocker block(editProblem);
  QTextFrameFormat frame = doc->rootFrame()->frameFormat();
  frame.setTopMargin(-std::max<qreal>(0, fm.ascent() - font.pixelSize() * 1.1));
  doc->rootFrame()->setFrameFormat(frame);
  QTextBlockFormat format;
  format.setLineHeight(step, QTextBlockFormat::FixedHeight);
  QTextCursor all(doc);
  all.select(QTextCursor::Document);
  all.mergeBlockFormat(format);
}
