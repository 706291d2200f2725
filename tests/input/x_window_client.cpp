// A small X client for the owner tests, run as another user or over TCP:
//   x_window_client DISPLAY X Y W H PID MACHINE
// maps an override-redirect window there, claiming _NET_WM_PID = PID
// (0: none) and WM_CLIENT_MACHINE = MACHINE ("-": none), prints the
// window's id and its own pid, and stays until its input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s DISPLAY X Y W H PID MACHINE\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(argv[1]);
  if (!display) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window w = XCreateWindow(display, DefaultRootWindow(display), std::atoi(argv[2]), std::atoi(argv[3]),
                           static_cast<unsigned>(std::atoi(argv[4])), static_cast<unsigned>(std::atoi(argv[5])), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  unsigned long pid = std::strtoul(argv[6], nullptr, 10);
  if (pid != 0) {
    Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    XChangeProperty(display, w, netWmPid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (std::strcmp(argv[7], "-") != 0) {
    XTextProperty machine{};
    char* name = argv[7];
    if (XStringListToTextProperty(&name, 1, &machine)) {
      XSetWMClientMachine(display, w, &machine);
      XFree(machine.value);
    }
  }
  XMapRaised(display, w);
  XSync(display, False);
  std::printf("%lu %d\n", static_cast<unsigned long>(w), static_cast<int>(getpid()));
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
