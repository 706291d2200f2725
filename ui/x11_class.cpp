#include "ui/x11_class.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

void SetX11WindowClass(QWidget* window, const char* windowClass) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  const QByteArray instance = QFileInfo(QCoreApplication::applicationFilePath()).fileName().toLocal8Bit();
  QByteArray value = instance.isEmpty() ? QByteArray(windowClass) : instance;
  value.append('\0').append(windowClass).append('\0');
  xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                      XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<uint32_t>(value.size()), value.constData());
  xcb_flush(x11->connection());
}
