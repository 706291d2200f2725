// Draws the program's logo and icon. Run once after a design change and keep
// the PNGs it writes in resources/:
//   QT_QPA_PLATFORM=offscreen ravo_make_art resources
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

const QColor kBlue(0x1E, 0x3F, 0x77);
const QColor kAmber(0xFB, 0xAD, 0x1A);
const QColor kWhite(0xFF, 0xFF, 0xFF);

// The mark: a screen with a signal reaching it, inside a rounded square.
void DrawMark(QPainter& p, const QRectF& r, const QColor& tile, const QColor& ink) {
  const qreal u = r.width() / 100.0;
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(r, 22 * u, 22 * u);
  const QPointF o = r.topLeft();
  // Screen.
  QPainterPath screen;
  screen.addRoundedRect(QRectF(o.x() + 16 * u, o.y() + 30 * u, 56 * u, 38 * u), 6 * u, 6 * u);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(ink, 7 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(screen);
  // Stand.
  p.drawLine(QPointF(o.x() + 44 * u, o.y() + 70 * u), QPointF(o.x() + 44 * u, o.y() + 80 * u));
  p.drawLine(QPointF(o.x() + 32 * u, o.y() + 82 * u), QPointF(o.x() + 56 * u, o.y() + 82 * u));
  // Signal arcs from the top right corner.
  p.setPen(QPen(kAmber, 6 * u, Qt::SolidLine, Qt::RoundCap));
  const QPointF c(o.x() + 80 * u, o.y() + 22 * u);
  for (int i = 1; i <= 2; ++i) {
    const qreal rad = 9 * u * i;
    p.drawArc(QRectF(c.x() - rad, c.y() - rad, 2 * rad, 2 * rad), 180 * 16, 90 * 16);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(kAmber);
  p.drawEllipse(c, 4.5 * u, 4.5 * u);
}

bool SaveIcon(const QString& folder, int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  DrawMark(p, QRectF(0, 0, size, size), kBlue, kWhite);
  p.end();
  return img.save(QStringLiteral("%1/icon-%2.png").arg(folder).arg(size));
}

bool SaveLogo(const QString& folder) {
  QImage img(420, 106, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  DrawMark(p, QRectF(318, 5, 96, 96), kWhite, kBlue);
  QFont f;
  f.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
  f.setPixelSize(64);
  f.setWeight(QFont::Bold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  p.setFont(f);
  p.setPen(kWhite);
  p.drawText(QRectF(0, 0, 304, 106), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Tandriel"));
  p.end();
  return img.save(QStringLiteral("%1/logo.png").arg(folder));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: ravo_make_art <resources folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  bool ok = SaveLogo(folder);
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) ok = SaveIcon(folder, size) && ok;
  return ok ? 0 : 1;
}
