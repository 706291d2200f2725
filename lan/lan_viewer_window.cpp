/*
 * Joins Qt to the LanViewer in both directions. Qt events become plain coordinates, button
 * numbers, key codes and file paths for the viewer, and the viewer calls back for repaints, the
 * clipboard, the notice timer and dialogs. Repaint calls only mark an area: paintEvent later reads
 * picture, canvas and toolbar afresh from the viewer, so its state must change before the event
 * loop paints. The viewer is held by reference and must outlive the window.
 */
#include "lan/lan_viewer_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QUrl>

#include "lan/viewer_texts.h"
#include "ui/resources.h"
#include "ui/x11_class.h"

namespace {

constexpr int kNoticeMs = 8000;

QColor Q(Rgb c) { return QColor(c.r, c.g, c.b); }
// Built from position and size because QRect's own right() is left + width - 1, while the drawing
// code here treats a ViewerRect's right and bottom as the first pixel outside.
QRect Q(const ViewerRect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

LanViewerWindow::LanViewerWindow(LanViewer& v) : QWidget(nullptr, Qt::Window), viewer(v) {
  setObjectName(QString::fromLatin1(kWindowClass));
  // Qt no longer erases the background, so paintEvent has to cover each pixel of the area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  // Keys must arrive as raw key events, not as text composed by an input method.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  // Without tracking, Qt reports mouse moves only while a button is held.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
  setLayoutDirection(Qt::RightToLeft);
  setWindowIcon(AppIcon());
  toolbarFont = QFont(QStringList{"Tahoma", "Noto Sans Arabic UI", "Noto Sans Arabic", "Noto Sans", "DejaVu Sans"});
  toolbarFont.setPixelSize(13);
  // A child with a name, so that its period can be read from outside.
  noticeTimer.setParent(this);
  noticeTimer.setObjectName(QStringLiteral("noticeTimer"));
  noticeTimer.setSingleShot(true);
  connect(&noticeTimer, &QTimer::timeout, this, [this] { viewer.NoticeExpired(); });

  // 85 % of the work area, centred on it.
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  // On the fallback area of 1280 x 800 this gives 1088 x 680, placed at 96, 60.
  const int w = work.width() * 85 / 100, h = work.height() * 85 / 100;
  setGeometry(work.left() + (work.width() - w) / 2, work.top() + (work.height() - h) / 2, w, h);
  // A hidden window gets its resize event only when shown; the viewer needs a size for its layout
  // before that.
  viewer.SetClientSize(w, h);
  // Forces the native window into being while still hidden, so the class is set before the window
  // manager first sees it.
  winId();
  SetX11WindowClass(this, kWindowClass);
}

LanViewerWindow::~LanViewerWindow() = default;

void LanViewerWindow::ShowAndRaise() {
  show();
  raise();
  activateWindow();
  setFocus();
}

void LanViewerWindow::HideWindow() {
  // Rejecting closes the dialog without filesSelected, so hiding the viewer sends no files.
  if (fileDialog) fileDialog->reject();
  hide();
}

void LanViewerWindow::SetTitle(const std::string& title) { setWindowTitle(Q(title)); }
void LanViewerWindow::RepaintPicture() { update(Q(viewer.Picture())); }
void LanViewerWindow::RepaintToolbar() { update(0, 0, width(), kToolbarHeight); }
void LanViewerWindow::RepaintAll() { update(); }

void LanViewerWindow::StartNotice() {
  QApplication::beep();
  noticeTimer.start(kNoticeMs);  // a running period starts over
}

std::string LanViewerWindow::ReadClipboardText() {
  QClipboard* c = QGuiApplication::clipboard();
  return c ? c->text().toStdString() : std::string();
}

void LanViewerWindow::WriteClipboardText(const std::string& text) {
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(Q(text));
}

void LanViewerWindow::ChooseFiles(const std::string& title) {
  // One dialog at a time: a second request brings the open one forward, and that one keeps its
  // first title.
  if (fileDialog) {
    fileDialog->raise();
    return;
  }
  // Not exec(): a nested loop could outlive the viewer. The dialog is a
  // child of this window and goes with it.
  fileDialog = new QFileDialog(this, Q(title));
  fileDialog->setFileMode(QFileDialog::ExistingFiles);
  fileDialog->setAttribute(Qt::WA_DeleteOnClose);
  fileDialog->setWindowModality(Qt::WindowModal);
  // Emitted on acceptance only; a cancelled dialog tells the viewer nothing.
  connect(fileDialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
    std::vector<std::string> paths;
    for (const QString& f : files) paths.push_back(QFileInfo(f).absoluteFilePath().toStdString());
    viewer.FilesChosen(paths);
  });
  // Closing deletes the dialog. Without this reset the next ChooseFiles would raise a deleted
  // object.
  connect(fileDialog, &QObject::destroyed, this, [this] { fileDialog = nullptr; });
  fileDialog->open();
}

void LanViewerWindow::GiveFocusBack() {
  activateWindow();
  setFocus();
}

void LanViewerWindow::ShowMonitorMenu(const QPoint& globalPos) {
  const auto entries = viewer.MonitorMenuEntries();
  if (entries.empty()) return;
  // popup(), not exec(): a nested loop could outlive the viewer. The menu is
  // a child of this window and goes with it.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The last entry is set apart: with three entries the line goes above the third.
    if (i + 1 == entries.size()) menu->addSeparator();
    QAction* a = menu->addAction(Q(entries[i].label));
    a->setCheckable(true);
    a->setChecked(entries[i].checked);
    // Copied into the handler, because popup() returns at once and entries is gone when the user
    // picks one.
    const int monitor = entries[i].monitor;
    connect(a, &QAction::triggered, this, [this, monitor] { viewer.ChooseMonitor(monitor); });
  }
  menu->popup(globalPos);
}

bool LanViewerWindow::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) viewer.WindowActivated();
  // Tab, Alt combinations and shortcuts belong to the remote computer while
  // keyboard control is granted.
  if (viewer.AllowKeyboard()) {
    // Accepting the override makes Qt deliver the key as an ordinary press instead of firing a
    // shortcut.
    if (e->type() == QEvent::ShortcutOverride) {
      e->accept();
      return true;
    }
    // QWidget::event would use Tab and Shift+Tab to move the focus, so the press skips it and goes
    // straight to the handler.
    if (e->type() == QEvent::KeyPress) {
      keyPressEvent(static_cast<QKeyEvent*>(e));
      return true;
    }
  }
  return QWidget::event(e);
}

void LanViewerWindow::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  const ViewerRect pic = viewer.Picture();
  const int cw = width(), ch = height();
  const QColor surround = Q(viewer_colour::kSurround);
  // Four bands around the picture. In a 1000 x 700 window with the picture from 100, 38 to 900,
  // 700, the top band is 38 high, the side bands are 100 wide each, and the bottom one is empty
  // and skipped.
  for (const QRect& r : {QRect(0, 0, cw, pic.top), QRect(0, pic.bottom, cw, ch - pic.bottom),
                         QRect(0, pic.top, pic.left, pic.Height()), QRect(pic.right, pic.top, cw - pic.right, pic.Height())})
    if (!r.isEmpty()) p.fillRect(r, surround);
  const ScreenCanvas& canvas = viewer.Canvas();
  if (canvas.HasCanvas()) {
    // Wraps the canvas's pixels without copying, four bytes each and rows without padding, so the
    // canvas must stay unchanged until the image is drawn.
    const QImage image(canvas.Pixels(), canvas.Width(), canvas.Height(), canvas.Width() * 4, QImage::Format_RGB32);
    // Smoothing is only for a scaled picture; at its own width the pixels are drawn as they are.
    p.setRenderHint(QPainter::SmoothPixmapTransform, pic.Width() != canvas.Width());
    p.drawImage(Q(pic), image);
  } else {
    p.fillRect(Q(pic), surround);
    p.setPen(Q(viewer_colour::kNoPictureText));
    p.setFont(toolbarFont);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, Q(viewer_text::kReceiving));
  }
  // Drawn last, as it lies over the top band. A repaint that starts below the strip leaves the
  // toolbar alone.
  if (e->rect().top() < kToolbarHeight) PaintToolbar(p);
}

void LanViewerWindow::PaintToolbar(QPainter& p) {
  const int cw = width();
  p.fillRect(QRect(0, 0, cw, std::min(height(), kToolbarHeight)), Q(viewer_colour::kToolbar));
  p.setFont(toolbarFont);
  p.setRenderHint(QPainter::Antialiasing, true);
  const auto items = viewer.Toolbar();
  for (const auto& item : items) {
    const QColor fill = Q(ButtonFill(item, viewer.HotItem()));
    QPainterPath path;
    // Half a pixel inwards, so that the one-pixel outline stays inside the button: from 10 to 90
    // the path runs from 10.5 to 89.5.
    path.addRoundedRect(QRectF(Q(item.rect)).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    p.setPen(QPen(fill, 1));
    p.setBrush(fill);
    p.drawPath(path);
    p.setPen(Q(ButtonLabel(item)));
    p.drawText(Q(item.rect), Qt::AlignCenter | Qt::TextSingleLine, Q(item.label));
  }
  p.setRenderHint(QPainter::Antialiasing, false);
  if (!viewer.OverlayText().empty()) {
    const ViewerRect r = OverlayRect(items, cw);
    // When the buttons leave no room the text is dropped; in a narrow space it is shortened with
    // an ellipsis.
    if (!r.Empty()) {
      const QString text = QFontMetrics(toolbarFont).elidedText(Q(viewer.OverlayText()), Qt::ElideRight, r.Width());
      p.setPen(Q(viewer.OverlayIsError() ? viewer_colour::kOverlayError : viewer_colour::kOverlay));
      p.drawText(Q(r), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
  }
}

void LanViewerWindow::resizeEvent(QResizeEvent*) {
  // The size goes first, so that the repaint uses the new layout.
  viewer.SetClientSize(width(), height());
  update();
}

void LanViewerWindow::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  viewer.MouseMove(pos.x(), pos.y());
}

void LanViewerWindow::Button(QMouseEvent* e, bool down) {
  // The viewer counts left as 0, middle as 1 and right as 2; other buttons, such as back and
  // forward, are not passed on.
  int b = -1;
  switch (e->button()) {
    case Qt::LeftButton: b = 0; break;
    case Qt::MiddleButton: b = 1; break;
    case Qt::RightButton: b = 2; break;
    default: return;
  }
  const QPoint pos = e->position().toPoint();
  // Right button on the toolbar strip: the monitor menu.
  if (b == 2 && down && pos.y() < kToolbarHeight && !(e->buttons() & ~Qt::RightButton)) {
    ShowMonitorMenu(e->globalPosition().toPoint());
    return;
  }
  // The X server's buttons are the truth: a release that went to another
  // window (a grab by the window manager) must not leave us counting a held
  // button, which would turn toolbar clicks into remote ones.
  if (down && e->buttons() == e->button()) viewer.CaptureLost();
  viewer.MouseButton(b, down, pos.x(), pos.y());
  // On a release buttons() no longer includes the released one, so an empty set means that nothing
  // is held.
  if (!down && e->buttons() == Qt::NoButton) viewer.CaptureLost();
}

void LanViewerWindow::mousePressEvent(QMouseEvent* e) { Button(e, true); }
void LanViewerWindow::mouseReleaseEvent(QMouseEvent* e) { Button(e, false); }
// Sent as a press: the remote computer makes its own double-click of it.
void LanViewerWindow::mouseDoubleClickEvent(QMouseEvent* e) { Button(e, true); }

void LanViewerWindow::wheelEvent(QWheelEvent* e) {
  // Vertical movement in eighths of a degree, 120 for a usual wheel notch; purely sideways
  // scrolling gives 0 and is not sent.
  const int delta = e->angleDelta().y();
  if (delta != 0) viewer.Wheel(delta);
  e->accept();
}

void LanViewerWindow::leaveEvent(QEvent*) { viewer.MouseLeave(); }

void LanViewerWindow::keyPressEvent(QKeyEvent* e) {
  // On X11 this is the keycode, and 0 means unknown. The range check comes before the cast, which
  // would otherwise turn 256 into 0. A key the viewer does not take goes to Qt.
  const quint32 code = e->nativeScanCode();
  if (code == 0 || code > 255 || !viewer.Key(static_cast<uint8_t>(code), true)) QWidget::keyPressEvent(e);
}

void LanViewerWindow::keyReleaseEvent(QKeyEvent* e) {
  // X repeats a held key as more presses; the release comes once at the end.
  if (e->isAutoRepeat()) return;
  const quint32 code = e->nativeScanCode();
  if (code == 0 || code > 255 || !viewer.Key(static_cast<uint8_t>(code), false)) QWidget::keyReleaseEvent(e);
}

// Releases after this go to another window, so the viewer must hear of it here.
void LanViewerWindow::focusOutEvent(QFocusEvent*) { viewer.FocusLost(); }

void LanViewerWindow::closeEvent(QCloseEvent* e) {
  // Keeps Qt from closing the window by itself; the viewer decides what a close request leads to.
  e->ignore();
  viewer.CloseRequested();
}

namespace {

bool HasLocalFile(const QMimeData* mime) {
  if (!mime || !mime->hasUrls()) return false;
  // One local file is enough to accept the drag. If it comes with a web link, dropEvent passes on
  // the file and leaves the link out.
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) return true;
  return false;
}

}  // namespace

// Only files are taken: a link or text dragged here is refused at once
// rather than dropped without a word.
void LanViewerWindow::dragEnterEvent(QDragEnterEvent* e) {
  if (HasLocalFile(e->mimeData())) e->acceptProposedAction();
}

void LanViewerWindow::dropEvent(QDropEvent* e) {
  std::vector<std::string> paths;
  for (const QUrl& url : e->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  e->acceptProposedAction();
  viewer.SendFiles(paths);
}
