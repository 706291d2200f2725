// A Wayland client for the capture and input tests: fullscreen, drawing the
// known pattern; "mark" on its input paints or clears a white square, "flip"
// inverts the whole picture; pointer and key events are printed, one line
// each.
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <QWheelEvent>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/wayland_pattern.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class PatternWindow : public QRasterWindow {
 public:
  void Mark() {
    marked_ = !marked_;
    update(QRect(kMarkX, kMarkY, kMarkSize, kMarkSize));
  }
  void Flip() {
    image_.invertPixels();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.size() != size()) {
      image_ = QImage(size(), QImage::Format_RGB32);
      for (int y = 0; y < image_.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image_.scanLine(y));
        for (int x = 0; x < image_.width(); ++x) row[x] = 0xff000000u | WaylandPatternPixel(x, y);
      }
    }
    QPainter p(this);
    p.drawImage(0, 0, image_);
    if (marked_) p.fillRect(kMarkX, kMarkY, kMarkSize, kMarkSize, Qt::white);
    if (!announced_ && width() > 0) {
      announced_ = true;
      Say("ready " + std::to_string(width()) + " " + std::to_string(height()));
    } else if (marked_ && !markSaid_) {
      markSaid_ = true;
      Say("marked");
    }
  }
  void mousePressEvent(QMouseEvent* e) override { Pointer("press", e); }
  void mouseReleaseEvent(QMouseEvent* e) override { Pointer("release", e); }
  void wheelEvent(QWheelEvent* e) override {
    Say("wheel " + std::to_string(e->angleDelta().x()) + " " + std::to_string(e->angleDelta().y()));
  }
  void keyPressEvent(QKeyEvent* e) override {
    Say("key " + std::to_string(e->nativeScanCode()) + " " + e->text().toStdString());
  }

 private:
  void Pointer(const char* what, QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    Say(std::string(what) + " " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " " +
        std::to_string(int(e->button())));
  }
  QImage image_;
  bool marked_ = false, markSaid_ = false, announced_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
  QGuiApplication app(argc, argv);
  PatternWindow w;
  w.showFullScreen();
  QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&in, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      app.quit();
      return;
    }
    const std::string text(buf, size_t(n));
    if (text.find("mark") != std::string::npos) w.Mark();
    if (text.find("flip") != std::string::npos) w.Flip();
  });
  return app.exec();
}
