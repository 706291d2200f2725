#pragma once
// The LAN viewer's window: the remote screen scaled to fit under a 38-pixel
// toolbar. It draws what the LanViewer holds and hands every input event to
// it; it decides nothing itself. UI thread only.
#include <QTimer>
#include <QWidget>

#include "lan/lan_viewer.h"

class QFileDialog;

class LanViewerWindow : public QWidget, public ViewerSurface {
 public:
  static constexpr char kWindowClass[] = "RavoRemoteLanViewer";

  explicit LanViewerWindow(LanViewer& viewer);
  ~LanViewerWindow() override;

  // ViewerSurface
  void ShowAndRaise() override;
  void HideWindow() override;
  void SetTitle(const std::string& title) override;
  void RepaintPicture() override;
  void RepaintToolbar() override;
  void RepaintAll() override;
  void RebuildMonitorMenu() override {}
  void StartNotice() override;
  std::string ReadClipboardText() override;
  void WriteClipboardText(const std::string& text) override;
  bool IsActive() const override { return isActiveWindow(); }
  void ChooseFiles(const std::string& title) override;
  void GiveFocusBack() override;
  void GrabMouse() override {}
  void ReleaseMouse() override {}

  // The monitor menu (right button on the toolbar strip), for tests.
  void ShowMonitorMenu(const QPoint& globalPos);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void Button(QMouseEvent* event, bool down);
  void PaintToolbar(class QPainter& p);

  LanViewer& viewer;
  QTimer noticeTimer;
  QFont toolbarFont;
  QFileDialog* fileDialog = nullptr;
};
