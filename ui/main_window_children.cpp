// The main window's child controls: created once, placed and shown by each
// view's layout.
#include <QRegularExpressionValidator>
#include <algorithm>
#include <initializer_list>

#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

QString ButtonName(MainButton id) {
  const int n = static_cast<int>(id);
  const bool toggle = n >= 110 && n <= 112;
  return QString::fromLatin1(toggle ? "toggle%1" : "button%1").arg(n);
}

}  // namespace

QLineEdit* MainWindow::Impl::MakeEdit(const char* name, int limit, bool digitsOnly, bool rightToLeft) {
  auto* e = new QLineEdit(q);
  e->setObjectName(QString::fromLatin1(name));
  e->setFont(fonts.Get(FontRole::Body));
  if (limit > 0) e->setMaxLength(limit);
  if (digitsOnly)
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
  e->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  e->setAlignment(rightToLeft ? (Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter)
                              : (Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter));
  e->hide();
  return e;
}

StyledButton* MainWindow::Impl::MakeButton(MainButton id, ButtonStyle style, const char* text) {
  auto* b = new StyledButton(style, fonts, s.dpi, q);
  b->setObjectName(ButtonName(id));
  if (text) b->setText(QString::fromUtf8(text));
  b->hide();
  buttons[id] = b;
  QObject::connect(b, &QAbstractButton::clicked, q, [this, id] { OnButton(id); });
  return b;
}

void MainWindow::Impl::CreateChildren() {
  // Creation order is the tab order: top to bottom, right to left.
  editClinicId = MakeEdit("editClinicId", 64, false, false);
  editClinicName = MakeEdit("editClinicName", 128, false, true);
  SetUpProblemBox();
  toggles[0] = MakeButton(MainButton::ToggleMouse, ButtonStyle::Toggle, t::kToggleMouse);
  toggles[1] = MakeButton(MainButton::ToggleKeyboard, ButtonStyle::Toggle, t::kToggleKeyboard);
  toggles[2] = MakeButton(MainButton::ToggleAdmin, ButtonStyle::Toggle, t::kToggleAdmin);
  editServer = MakeEdit("editServer", 0, false, false);
  editPort = MakeEdit("editPort", 5, true, false);
  editCaFile = MakeEdit("editCaFile", 0, false, false);
  MakeButton(MainButton::ChooseFile, ButtonStyle::Secondary, t::kChooseFile);
  editLanIp = MakeEdit("editLanIp", 64, false, false);
  editLanPassword = MakeEdit("editLanPassword", 6, true, false);
  editCode = MakeEdit("editCode", 64, false, false);
  editCode->setEchoMode(QLineEdit::Password);
  MakeButton(MainButton::Primary, ButtonStyle::Primary);
  MakeButton(MainButton::Secondary, ButtonStyle::Secondary);
  MakeButton(MainButton::Third, ButtonStyle::Secondary);
  MakeButton(MainButton::Fourth, ButtonStyle::Secondary);
  StyledButton* gear = MakeButton(MainButton::Gear, ButtonStyle::Gear);
  gear->SetGearFallback(!fonts.HasGearGlyph());
  if (!fonts.HasGearGlyph()) gear->setText(QString::fromUtf8(t::kGearFallback));

  const QString editStyle = QStringLiteral(
                                "QLineEdit, QTextEdit { background: #FFFFFF; color: #212529;"
                                " border: %1px solid #C8CED6; border-radius: %2px; padding: 0 %3px; }"
                                " QLineEdit:focus, QTextEdit:focus { border-color: #1E3F77; }")
                                .arg(std::max(1, s(1)))
                                .arg(s(6))
                                .arg(s(2));
  for (QWidget* w :
       std::initializer_list<QWidget*>{editClinicId, editClinicName, editProblem, editServer, editPort,
                                       editCaFile, editLanIp, editLanPassword, editCode})
    w->setStyleSheet(editStyle);

  for (int i = 0; i < 3; ++i)
    QObject::connect(toggles[i], &QAbstractButton::clicked, q, [this, i] { FlipPermission(i); });
  QObject::connect(editProblem, &QTextEdit::textChanged, q, [this] { OnProblemChanged(); });

  consentTimer.setInterval(1000);
  QObject::connect(&consentTimer, &QTimer::timeout, q, [this] { Fire(cb.tick); });
}
