#pragma once
class QWidget;

// Qt gives every window of the program the application's X11 class; a
// window set apart here gets its own, so that window managers and scripts
// can tell it apart. The instance name stays the program's. Call after the
// native window exists; does nothing when the window is not on X11.
void SetX11WindowClass(QWidget* window, const char* windowClass);
