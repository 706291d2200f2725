#include "ui/session_banner.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "ui/styled_button.h"
#include "ui/ui_style.h"
#include "ui/ui_texts.h"
#include "ui/x11_class.h"

namespace {

constexpr char kBannerClass[] = "RavoRemoteAgentBanner";

}  // namespace

struct SessionBanner::Impl {
  std::function<void()> endSession;
  Scale s;
  FontSet fonts;
  QFont labelFont;
  QString text;     // as composed
  QString display;  // the same with the name and code isolated
  StyledButton* button = nullptr;
  bool destroying = false;

  Impl(std::function<void()> end, int dpi) : endSession(std::move(end)), s{dpi}, fonts(dpi) {
    labelFont = fonts.Get(FontRole::Button);
  }
};


SessionBanner::SessionBanner(std::function<void()> endSession, int dpi)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      d(std::make_unique<Impl>(std::move(endSession), ResolveDpi(dpi))) {
  setObjectName(QStringLiteral("RavoRemoteAgentBanner"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  setLayoutDirection(Qt::RightToLeft);
  setCursor(Qt::ArrowCursor);
  const int w = d->s(620), h = d->s(40);
  setFixedSize(w, h);

  d->button = new StyledButton(ButtonStyle::Secondary, d->fonts, d->s.dpi, this);
  d->button->setObjectName(QStringLiteral("button201"));
  d->button->setText(QString::fromUtf8(ui_text::kEndSession));
  d->button->setFocusPolicy(Qt::NoFocus);
  // Mirrored layout: the button sits at the left, the label at the right.
  d->button->setGeometry(d->s(10), d->s(6), d->s(110), h - d->s(14));
  connect(d->button, &QAbstractButton::clicked, this, [this] {
    if (d->endSession) d->endSession();
  });

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect g = screen->geometry();
    move(g.x() + (g.width() - w) / 2, g.y());
  }
}

SessionBanner::~SessionBanner() = default;

void SessionBanner::BannerShow(const std::string& technicianName, const std::string& securityCode) {
  const std::string name = CapName(technicianName), code = CapReason(securityCode);
  d->text = QString::fromStdString(BannerText(name, code));
  // A grouped code such as "318 504" would otherwise be laid out group by
  // group from the right and read backwards; a Latin name keeps its order.
  d->display = QString::fromStdString(BannerText("\u2068" + name + "\u2069", "\u2066" + code + "\u2069"));
  update();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect g = screen->geometry();
    move(g.x() + (g.width() - width()) / 2, g.y());
  }
  // Before mapping, so the window manager sees the class from the start.
  SetX11WindowClass(this, kBannerClass);
  show();
  raise();
}

void SessionBanner::BannerHide() { hide(); }

std::string SessionBanner::Text() const { return d->text.toStdString(); }

void SessionBanner::Destroy() {
  d->destroying = true;
  close();
}

void SessionBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), colors::kBanner);
  p.setPen(QPen(Qt::black, 1));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  const Scale& s = d->s;
  const QRect label(width() - s(10) - (width() - s(140)), s(4), width() - s(140), height() - s(10));
  DrawUiText(p, label, d->display, d->labelFont, colors::kWhite, kVCenter | kEllipsis);
}

void SessionBanner::closeEvent(QCloseEvent* event) {
  // Alt+F4 and the window manager's close arrive from the window system and
  // are refused; only the end button ends the session. A close from the
  // program itself (shutdown, quitting the application) goes through.
  if (event->spontaneous() && !d->destroying)
    event->ignore();
  else
    event->accept();
}
