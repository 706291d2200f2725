// A scripted desktop workload on its own Xvfb, served three ways in one
// run: the agent's screen streamer with a fast technician (acknowledging
// every frame at once), x11vnc and TigerVNC's x0vncserver, each with the
// TigerVNC viewer on a second Xvfb. Per phase it prints the bytes sent to
// the viewer, the CPU time of the serving process and of the X server, and
// at the end the PSNR of the viewer's picture against the screen (inside
// the photo, and over the whole screen without the pointer's corner).
//
//   idle 8 s | type 300 characters in xterm | 68 keys one at a time, 31 ms
//   apart | 40 three-line scrolls in less
//   | an 800 x 600 photo (ImageMagick's display) dragged 20 times | idle 5 s
//
// Goals against the better VNC server of the same run: idle CPU at most
// theirs; typing bytes at most theirs; scroll and photo bytes at most half;
// total CPU at most theirs; the photo's PSNR at least x11vnc's.
//
//   bench_workload [--only agent,x11vnc,x0vncserver] [--quality 0..2]
// Needs Xvfb, xterm, less, display, xdotool, x11vnc, x0vncserver and
// xtigervncviewer (scripts/setup installs them); a missing one is skipped.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "screen/image_encoder.h"
#include "screen/screen_canvas.h"
#include "screen/screen_messages.h"
#include "screen/screen_streamer.h"

// One binary plays two parts: main drives the measurement, and when started again with --serve it
// becomes the process that runs the screen streamer. For each chosen system RunSystem opens a new
// X server with two terminals, connects a viewer, waits in Settle for the first picture, and then
// steps through Phase, reading byte and CPU counters around each step. Bytes are counted where
// they pass: in Technician's reader thread for the agent, in Proxy's pump threads for VNC.
// Afterwards both pictures are grabbed for Psnr, and Print sets the results side by side.
// MakeFiles has to run before a child is started, because it sets the shared directory that holds
// the logs.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These sizes apply to the served screen, the viewer's screen and the pictures given to Psnr, so a
// pixel has the same coordinates in all of them. Psnr returns 0 for a picture of any other size.
constexpr int kW = 1920, kH = 1080;
constexpr int kPhotoW = 800, kPhotoH = 600;
const char* kPhases[] = {"idle 8 s", "typing", "key by key", "scroll", "photo", "idle 5 s"};
// Has to match the number of names above and the cases in Phase. The index is also the phase's
// meaning in Print, which takes 0 for idle, 1 and 2 for typing, 3 for scrolling and 4 for the
// photo when it builds the goals.
constexpr int kPhaseCount = 6;

// ---- processes -----------------------------------------------------------

struct Child {
  // A value of -1 means no process: the spawn failed, or the child has been reaped. Code that
  // reaps a child it keeps must reset this, so that a later Kill cannot signal a reused number.
  pid_t pid = -1;
  explicit operator bool() const { return pid > 0; }
};

// Set once by MakeFiles. Spawn, WindowId and RunSystem build paths from it.
std::string g_logDir;

Child Spawn(const std::vector<std::string>& args, const std::string& display, const std::vector<int>& keepFds = {},
            const char* log = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // The caller's own DISPLAY is dropped, so a child can reach just the display named in the
  // argument. With an empty argument, as for Xvfb itself, the child gets no DISPLAY at all.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) envStore.emplace_back(*e);
  if (!display.empty()) envStore.push_back("DISPLAY=" + display);
  // The pointers are taken in a second pass, once envStore has its final size. Taken while it
  // still grew, they could dangle, since a reallocation moves the strings.
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = g_logDir + "/" + (log ? log : "children.log");
  // Append mode lets several children share one log file, each write landing at its end, and keeps
  // what earlier systems of the same run wrote.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  (void)keepFds;
  Child c;
  // posix_spawnp reports failure through its return value and may leave the pid undefined, so the
  // pid is put back to -1 for the bool test.
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

void Kill(Child& c) {
  // This guard makes a second Kill harmless, which RunSystem and the destructors rely on. It also
  // keeps -1 away from kill(), where it would address every process the user may signal.
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  // Up to 100 polls 20 ms apart give the child about 2 s to end after SIGTERM. After that SIGKILL
  // cannot be ignored, so the blocking waitpid that follows it returns.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// Runs a command to its end, at most limit; true when it exited with 0.
bool Run(const std::vector<std::string>& args, const std::string& display, std::chrono::milliseconds limit = 10s) {
  Child c = Spawn(args, display);
  if (!c) return false;
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    // waitpid has already reaped the child here, so no Kill may follow. The short 2 ms poll
    // matters to the key-by-key phase, whose whole budget is 31 ms per key.
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(2ms);
  }
  Kill(c);
  return false;
}

bool Have(const char* tool) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  size_t start = 0;
  // Walks PATH entry by entry. For "/usr/bin:/bin" the first colon is at 8, so the second entry
  // starts at 9; its end is the length 13, start becomes 14 and the loop stops.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string p = path.substr(start, end - start) + "/" + tool;
    if (access(p.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Seconds of CPU (user + system) the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ")", so the search runs
  // from the end. Two characters further on the plain space-separated fields begin.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    fields.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Fields after the name start at 3 (state): utime is 14, stime 15.
  if (fields.size() < 13) return 0;
  // Field n sits at index n - 3, hence 11 and 12. The sum is in clock ticks: at 100 ticks a
  // second, 250 ticks are 2.5 s, and differences come in steps of 10 ms.
  const double ticks = double(std::stoull(fields[11]) + std::stoull(fields[12]));
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// An Xvfb on a display number it picks itself.
struct Xvfb {
  Child proc;
  std::string display;
  bool Start(int w, int h) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Only the read end is closed on exec. The write end must stay open across it, because Xvfb
    // receives its number on the command line and writes the chosen display there.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string size = std::to_string(w) + "x" + std::to_string(h) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size,
                                     "-nolisten", "tcp", "+extension", "XTEST", "+extension", "RANDR", "+extension",
                                     "DAMAGE", "-br"};
    proc = Spawn(args, "", {fds[1]}, "xvfb.log");
    // The parent must give up its copy of the write end. Otherwise an Xvfb that dies at start
    // would never cause end-of-file, and the loop below would wait its full 10 s.
    close(fds[1]);
    if (!proc) {
      close(fds[0]);
      return false;
    }
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = Clock::now() + 10s;
    // The number may arrive in pieces, so reading goes on until the newline. "7\n" then becomes
    // the display ":7".
    while (Clock::now() < end && num.find('\n') == std::string::npos) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      num.append(buf, size_t(n));
    }
    close(fds[0]);
    // On this failure proc stays set and the destructor ends the process.
    if (num.find('\n') == std::string::npos) return false;
    display = ":" + num.substr(0, num.find('\n'));
    return true;
  }
  ~Xvfb() { Kill(proc); }
};

// ---- pictures --------------------------------------------------------------

// BGRX pixels of a root-window rectangle.
std::vector<uint8_t> Grab(const std::string& display, int x, int y, int w, int h) {
  std::vector<uint8_t> px;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return px;
  // A failed connection or image leaves px empty, which Psnr turns into 0 dB rather than an error.
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (img && img->bits_per_pixel == 32) {
    px.resize(size_t(w) * h * 4);
    // Copied row by row because the image's rows may be padded: bytes_per_line can exceed w * 4,
    // while the result is tightly packed.
    for (int r = 0; r < h; ++r) std::memcpy(&px[size_t(r) * w * 4], img->data + size_t(r) * img->bytes_per_line, size_t(w) * 4);
  }
  if (img) XDestroyImage(img);
  XCloseDisplay(dpy);
  return px;
}

// PSNR over the colour channels of a rectangle of two full-screen pictures,
// leaving out an excluded rectangle; 99 for identical.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int x0, int y0, int x1, int y1,
            int ex0 = 0, int ey0 = 0, int ex1 = 0, int ey1 = 0) {
  if (a.size() != size_t(kW) * kH * 4 || b.size() != a.size()) return 0;
  double sum = 0;
  uint64_t n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      // The default exclusion 0,0,0,0 is empty, as no x is both at least 0 and below 0, so callers
      // without one count the whole rectangle.
      if (x >= ex0 && x < ex1 && y >= ey0 && y < ey1) continue;
      const size_t i = (size_t(y) * kW + x) * 4;
      // The fourth byte of a pixel is padding and is not compared.
      for (int c = 0; c < 3; ++c) {
        const double d = double(a[i + c]) - double(b[i + c]);
        sum += d * d;
      }
      n += 3;
    }
  if (n == 0) return 0;
  const double mse = sum / double(n);
  // If every channel is off by 5, the mean square is 25 and the result 10 * log10(65025 / 25),
  // about 34.2 dB. Identical pictures need the fixed value because the division would be by zero.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// ---- the workload ----------------------------------------------------------

struct Files {
  std::string dir, text, photo;
};

// A photo-like picture: fractal value noise (amplitude halving with each
// octave, the 1/f spectrum of natural images) per channel, with a few
// objects whose edges are sharp.
std::vector<uint8_t> PhotoPixels() {
  // The fixed seed gives the same picture on each run, so figures for bytes and PSNR can be
  // compared between runs.
  std::mt19937 rng(5);
  constexpr int kOctaves = 7;  // 128 px down to 2 px
  struct Grid {
    int step, gw, gh;
    std::vector<float> v;
  };
  auto makeGrid = [&](int step) {
    // The two extra columns and rows cover the corner right of and below the last pixel. At step
    // 128 the width gives 800 / 128 + 2 = 8 columns; x = 799 falls in cell 6 and reads columns 6
    // and 7.
    Grid g{step, kPhotoW / step + 2, kPhotoH / step + 2, {}};
    g.v.resize(size_t(g.gw) * g.gh * 3);
    // rng() % 2001 gives 0 to 2000, which maps to -1.0 to 1.0 in steps of 0.001.
    for (float& x : g.v) x = float(rng() % 2001) / 1000.0f - 1.0f;
    return g;
  };
  std::vector<Grid> grids;
  for (int o = 0; o < kOctaves; ++o) grids.push_back(makeGrid(128 >> o));
  auto sample = [](const Grid& g, int x, int y, int c) {
    const float fx = float(x) / float(g.step), fy = float(y) / float(g.step);
    const int ix = int(fx), iy = int(fy);
    float tx = fx - float(ix), ty = fy - float(iy);
    // Smooths the blend weight so that its slope is zero at both ends of a cell; 0.25 becomes
    // 0.0625 * 2.5 = 0.156. A plain linear weight would leave visible creases along the grid
    // lines.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    auto at = [&](int gx, int gy) { return g.v[(size_t(gy) * g.gw + gx) * 3 + c]; };
    const float a = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * tx;
    const float b = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * tx;
    return a + (b - a) * ty;
  };
  struct Disc {
    int x, y, r;
    float col[3];
  } discs[] = {{220, 260, 90, {200, 60, 40}}, {560, 180, 120, {40, 90, 170}}, {640, 480, 70, {230, 210, 80}}};
  std::vector<uint8_t> px(size_t(kPhotoW) * kPhotoH * 4);
  for (int y = 0; y < kPhotoH; ++y)
    for (int x = 0; x < kPhotoW; ++x) {
      float base[3] = {90.0f + 60.0f * float(y) / kPhotoH, 120.0f, 150.0f - 50.0f * float(y) / kPhotoH};
      for (const Disc& d : discs)
        if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r)
          for (int c = 0; c < 3; ++c) base[c] = d.col[c];
      uint8_t* p = &px[(size_t(y) * kPhotoW + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // The amplitudes run 48, 24, 12 down to 0.75 and add up to 95.25. A disc's 230 or 40 can
        // therefore leave the byte range, which is why the sum is clamped.
        float v = base[c], amp = 48.0f;
        for (const Grid& g : grids) {
          v += amp * sample(g, x, y, c);
          amp *= 0.5f;
        }
        // The colours are written as red, green, blue, while the buffer is BGRX like the one Grab
        // returns: c = 0 goes to byte 2 and c = 2 to byte 0.
        p[2 - c] = uint8_t(std::clamp(int(std::lround(v)), 0, 255));
      }
      p[3] = 255;
    }
  return px;
}

bool MakeFiles(Files& f) {
  char tmpl[] = "/tmp/ravo-workload-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  f.dir = tmpl;
  g_logDir = f.dir;
  f.text = f.dir + "/notes.txt";
  f.photo = f.dir + "/photo.png";
  std::ofstream t(f.text);
  std::mt19937 rng(3);
  const char* words[] = {"patient", "record", "printer", "network", "the", "a", "of", "clinic", "window", "error",
                         "update",  "driver", "screen",  "folder",  "to", "and", "is", "report", "backup", "mail"};
  // The 40 scrolls of three lines move 120 lines, so 3000 lines keep the pager far from the end. A
  // line stops growing by 99 characters, so with one last word of at most 8 it has 106 at the
  // longest and does not wrap in the pager's 110 columns.
  for (int line = 0; line < 3000; ++line) {
    std::string l = std::to_string(line + 1) + " ";
    while (l.size() < 60 + rng() % 40) l += std::string(words[rng() % 20]) + " ";
    t << l << "\n";
  }
  ImageEncoder enc;
  std::vector<uint8_t> png;
  const std::vector<uint8_t> px = PhotoPixels();
  // The photo is stored without loss, so the window shows the generated pixels and whatever
  // differs in the viewer comes from the transport.
  if (!enc.EncodePng(px.data(), kPhotoW * 4, 0, 0, kPhotoW, kPhotoH, png)) return false;
  std::ofstream(f.photo, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  return true;
}

std::string WindowId(const std::string& display, const std::string& name) {
  std::string out = g_logDir + "/wid";
  for (int i = 0; i < 300; ++i) {  // 30 s on a busy machine
    // Removing the old result first ensures that an id read below comes from this attempt and not
    // from a search for another window.
    std::remove(out.c_str());
    // The name goes into a shell command inside single quotes, so it must not contain one; the
    // callers pass fixed words. xdotool matches it as a pattern within the title, and head keeps
    // the first hit.
    Child c = Spawn({"sh", "-c", "xdotool search --onlyvisible --name '" + name + "' | head -1 > " + out}, display);
    int st = 0;
    waitpid(c.pid, &st, 0);
    std::ifstream f(out);
    std::string id;
    if (std::getline(f, id) && !id.empty()) return id;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Owns the windows' processes, including the photo viewer that Phase adds later. RunSystem
// declares it after the X server, so it is destroyed first and the programs are ended while their
// display still exists.
struct Desktop {
  std::vector<Child> apps;
  std::string typingWin, pagerWin;
  ~Desktop() {
    for (Child& c : apps) Kill(c);
  }
};

bool OpenDesktop(const std::string& display, const Files& f, Desktop& d) {
  // cat only holds the terminal open; what appears while typing is the terminal's echo. The
  // children are stored before their windows are looked up, so a failed lookup still has them
  // ended by the destructor.
  d.apps.push_back(Spawn({"xterm", "-geometry", "96x24+40+40", "-T", "typing", "-e", "cat"}, display));
  d.apps.push_back(Spawn({"xterm", "-geometry", "110x48+900+40", "-T", "pager", "-e", "less", f.text}, display));
  d.typingWin = WindowId(display, "typing");
  d.pagerWin = WindowId(display, "pager");
  return !d.typingWin.empty() && !d.pagerWin.empty();
}

// The photo ends at this position, where its PSNR is measured.
constexpr int kPhotoX0 = 200, kPhotoY = 440, kDragStep = 12, kDragSteps = 4;

void Phase(int phase, const std::string& display, const Files& f, Desktop& d) {
  switch (phase) {
    case 0:
      std::this_thread::sleep_for(8s);
      break;
    case 1: {
      // No window manager is started, and X by default sends keys to the window under the pointer.
      // This move therefore selects the typing terminal, and the key-by-key phase relies on the
      // pointer still being there.
      Run({"xdotool", "mousemove", "400", "200"}, display);
      std::string text;
      std::mt19937 rng(11);
      while (text.size() < 300) {
        const char* w[] = {"the ", "printer ", "does ", "not ", "print ", "after ", "update ", "of ", "driver "};
        text += w[rng() % 9];
      }
      text.resize(300);
      Run({"xdotool", "type", "--delay", "35", text}, display, 60s);
      break;
    }
    case 2: {
      // One key at a time, 31 ms apart, as a person types: each key tends
      // to be a frame of its own.
      const std::string keys = "the label printer prints blank pages since the update of its driver ";
      for (char c : keys) {
        // The deadline is taken before the key is sent, so the time xdotool needs is part of the
        // 31 ms. If it takes longer, sleep_until returns at once and the next key follows
        // directly.
        auto next = Clock::now() + 31ms;
        Run({"xdotool", "key", c == ' ' ? std::string("space") : std::string(1, c)}, display);
        std::this_thread::sleep_until(next);
      }
      break;
    }
    case 3:
      Run({"xdotool", "mousemove", "1300", "400"}, display);
      for (int i = 0; i < 40; ++i) {
        // less takes the digit as a count, so "3" then "j" moves three lines forward in one step.
        Run({"xdotool", "key", "3", "j"}, display);
        std::this_thread::sleep_for(120ms);
      }
      break;
    case 4: {
      d.apps.push_back(
          Spawn({"display", "-geometry", "+" + std::to_string(kPhotoX0) + "+" + std::to_string(kPhotoY), f.photo}, display));
      const std::string win = WindowId(display, "photo");
      if (win.empty()) {
        std::fprintf(stderr, "workload: the photo window did not appear\n");
        break;
      }
      std::this_thread::sleep_for(500ms);
      // Twenty horizontal drags, right then back, the pointer holding the
      // window; a short rest after each.
      int x = kPhotoX0;
      // Ten drags of 4 steps of 12 px move the window 480 px, from x = 200 to 680, and ten more
      // bring it back. Its right edge reaches 1480 at most, inside the screen, and it ends where
      // RunSystem measures the photo.
      for (int drag = 0; drag < 20; ++drag) {
        const int dir = drag < 10 ? 1 : -1;
        for (int s = 0; s < kDragSteps; ++s) {
          x += dir * kDragStep;
          Run({"xdotool", "mousemove", std::to_string(x + 300), std::to_string(kPhotoY + 200), "windowmove", win,
               std::to_string(x), std::to_string(kPhotoY)},
              display);
          std::this_thread::sleep_for(15ms);
        }
        std::this_thread::sleep_for(250ms);
      }
      // Parks the pointer in the bottom right corner, inside the 80 x 80 square that RunSystem
      // leaves out of the whole-screen PSNR.
      Run({"xdotool", "mousemove", "1910", "1070"}, display);
      break;
    }
    case 5:
      std::this_thread::sleep_for(5s);
      break;
  }
}

// ---- the agent's streamer in a child process -------------------------------

// Frames on the socket: a kind byte ('c' ctrl text, 's' screen binary), a
// 32-bit little-endian length, the bytes. Acknowledgements come back as
// 4-byte sequence numbers.
bool WriteAll(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // A socket may take just part of the data, so the rest is offered again. With SIGPIPE ignored
    // in main, a closed peer shows up here as an error instead of ending the process.
    ssize_t w = write(fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    // Zero means the peer closed the stream. That is reported as false even in the middle of a
    // message, so callers never use a half-filled buffer.
    ssize_t r = read(fd, p, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

class SocketSink : public ScreenSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool SendCtrl(const std::string& text) override { return Send('c', text.data(), text.size()); }
  bool SendScreen(const uint8_t* data, size_t size) override { return Send('s', data, size); }
  // Send blocks until the socket has taken the whole message, so the sink has no queue of its own
  // to report.
  size_t ScreenBufferedAmount() override { return 0; }

 private:
  bool Send(char kind, const void* data, size_t size) {
    // Head and body go out under one lock, so messages sent from different threads cannot mix. A
    // size of 300 is sent as the bytes 44, 1, 0, 0.
    std::lock_guard<std::mutex> l(m_);
    uint8_t head[5] = {uint8_t(kind), uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    return WriteAll(fd_, head, 5) && WriteAll(fd_, data, size);
  }
  int fd_;
  std::mutex m_;
};

// Body of the child process. It passes each acknowledgement to the streamer and ends when the
// parent shuts its side of the socket, which makes ReadAll fail. The sink is declared first
// because the streamer holds on to it and must be destroyed before it.
int Serve(int fd, int quality) {
  SocketSink sink(fd);
  ScreenStreamer streamer(sink, nullptr, quality);
  streamer.Start();
  uint8_t ack[4];
  while (ReadAll(fd, ack, 4)) streamer.Ack(GetU32(ack));
  streamer.Stop();
  return 0;
}

// Plays the viewer for the agent: a thread reads messages, applies them to the canvas and
// acknowledges finished frames. The mutex guards the canvas, which RunSystem reads from the main
// thread. Stop has to be called before destruction once Start has run, because destroying a
// joinable thread terminates the program.
struct Technician {
  int fd = -1;
  std::thread reader;
  std::mutex m;
  ScreenCanvas canvas;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint32_t> frames{0};
  FILE* trace = nullptr;  // every message, with RAVO_KEEP_WORKLOAD

  void Start(int socket) {
    fd = socket;
    reader = std::thread([this] {
      std::vector<uint8_t> buf;
      uint8_t head[5];
      while (ReadAll(fd, head, 5)) {
        const size_t n = size_t(head[1]) | size_t(head[2]) << 8 | size_t(head[3]) << 16 | size_t(head[4]) << 24;
        buf.resize(n);
        if (!ReadAll(fd, buf.data(), n)) break;
        // Counts the message body without the 5-byte head, which belongs to this test's socket and
        // not to the streamer's own data.
        bytes += n;
        // The last value read takes bytes 7 and 8, so the message must have at least 9 bytes;
        // shorter ones print zeros.
        if (trace) std::fprintf(trace, "%c %zu %u %u %u %u\n", head[0], n, n > 8 ? GetU16(&buf[1]) : 0,
                                n > 8 ? GetU16(&buf[3]) : 0, n > 8 ? GetU16(&buf[5]) : 0, n > 8 ? GetU16(&buf[7]) : 0);
        std::optional<uint32_t> end;
        {
          std::lock_guard<std::mutex> l(m);
          if (head[0] == 'c')
            canvas.ApplyHeaderText(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
          else
            end = canvas.ApplyMessage(buf.data(), n);
        }
        if (end) {
          ++frames;
          // Sent after the canvas has been updated, and outside the lock, so a slow socket does
          // not hold up a reader of the canvas.
          uint8_t a[4] = {uint8_t(*end), uint8_t(*end >> 8), uint8_t(*end >> 16), uint8_t(*end >> 24)};
          if (!WriteAll(fd, a, 4)) break;
        }
      }
    });
  }
  void Stop() {
    // The shutdown wakes a reader blocked in read. The descriptor is closed after the join, since
    // its number could otherwise be reused while the thread still reads from it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// ---- VNC: a counting proxy between viewer and server -----------------------

struct Proxy {
  int listener = -1;
  uint16_t port = 0;
  uint16_t target = 0;
  std::atomic<uint64_t> down{0};  // server to viewer
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::vector<std::thread> pumps;
  std::vector<int> sockets;
  std::mutex m;

  bool Start(uint16_t targetPort) {
    target = targetPort;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the kernel chose one; getsockname reads it back for
    // the viewer's command line.
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        // The 100 ms limit lets the thread notice stop even when no one connects; a blocking
        // accept would hang the join in the destructor.
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(target);
        if (connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          close(c);
          close(s);
          continue;
        }
        std::lock_guard<std::mutex> l(m);
        sockets.push_back(c);
        sockets.push_back(s);
        pumps.emplace_back([this, s, c] { Pump(s, c, true); });
        pumps.emplace_back([this, c, s] { Pump(c, s, false); });
      }
    });
    return true;
  }
  void Pump(int from, int to, bool count) {
    std::vector<char> buf(1 << 16);
    while (true) {
      ssize_t n = read(from, buf.data(), buf.size());
      if (n <= 0) break;
      if (count) down += uint64_t(n);
      if (!WriteAll(to, buf.data(), size_t(n))) break;
    }
    // Passes the end of the stream on in this direction only, so the other pump can still deliver
    // what is on its way.
    shutdown(to, SHUT_WR);
  }
  ~Proxy() {
    // The order matters. Once the acceptor has been joined no new pumps can appear; the shutdowns
    // then wake the pumps from blocking reads; and the sockets are closed after those threads are
    // gone.
    stop = true;
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard<std::mutex> l(m);
      for (int s : sockets) shutdown(s, SHUT_RDWR);
    }
    for (auto& t : pumps) t.join();
    for (int s : sockets) close(s);
    if (listener >= 0) close(listener);
  }
};

uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is known from getsockname by now, and the socket must be closed before the server can
  // bind the same number.
  close(s);
  return ntohs(a.sin_port);
}

bool WaitPort(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // A new socket for each attempt, because one whose connect has failed cannot be relied on for
    // another try.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---- one system through the workload ----------------------------------------

struct PhaseFigures {
  uint64_t bytes = 0;
  double serverCpu = 0, xCpu = 0;
};

struct Result {
  std::string name;
  bool ran = false;
  PhaseFigures phases[kPhaseCount];
  double photoPsnr = 0, screenPsnr = 0;
};

// Waits until the byte count has been still for quiet (the first picture is
// complete), at most limit.
void Settle(const std::function<uint64_t()>& bytes, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // Any change restarts the quiet period: with quiet at 1500 ms and the last byte at 2.0 s, the
  // wait ends at about 3.5 s. A count of zero never passes as settled, so a slow viewer gets the
  // full limit. Nothing tells the caller which end was reached, hence the check for zero bytes in
  // RunSystem.
  uint64_t last = bytes();
  auto since = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const uint64_t now = bytes();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (now > 0 && Clock::now() - since >= quiet) {
      return;
    }
  }
}

Result RunSystem(const std::string& name, const Files& files, int quality, const char* self) {
  Result r;
  r.name = name;
  Xvfb screen;
  if (!screen.Start(kW, kH)) {
    std::fprintf(stderr, "%s: Xvfb did not start\n", name.c_str());
    return r;
  }
  Desktop desk;
  if (!OpenDesktop(screen.display, files, desk)) {
    std::fprintf(stderr, "%s: the terminals did not appear\n", name.c_str());
    return r;
  }
  std::this_thread::sleep_for(500ms);

  // The locals below are destroyed in reverse order, so the proxy goes before the viewer's X
  // server. The two Child values have no destructor, which is why the return paths after a
  // successful start call Kill for them.
  Child server, viewer;
  Xvfb viewerScreen;
  std::unique_ptr<Proxy> proxy;
  Technician tech;
  std::function<uint64_t()> bytes;
  if (name == "agent") {
    int sv[2];
    // Close-on-exec keeps both ends out of the other children, such as the xdotool processes. A
    // stray copy of an end would keep the stream open after its owner has closed it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return r;
    // The child gets its end as fd 3.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate does not inherit the close-on-exec flag, so fd 3 survives the exec while the
    // originals close. main passes the same 3 to Serve.
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    const std::string log = g_logDir + "/agent.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string q = std::to_string(quality);
    std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>("--serve"), q.data(), nullptr};
    std::vector<std::string> envStore = {"DISPLAY=" + screen.display, "TMPDIR=" + g_logDir,
                                         std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "")};
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&server.pid, self, &fa, nullptr, argv.data(), envp.data()) != 0) server.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's end, or the reader would see no end-of-file if the child
    // died.
    close(sv[1]);
    if (!server) return r;
    // Has to be set before Start, because the reader thread looks at it without a lock; for the
    // same reason it is closed after Stop.
    if (std::getenv("RAVO_KEEP_WORKLOAD")) tech.trace = std::fopen((g_logDir + "/agent-messages.txt").c_str(), "w");
    tech.Start(sv[0]);
    bytes = [&] { return tech.bytes.load(); };
  } else {
    const uint16_t port = FreePort();
    // -forever keeps x11vnc listening after a client leaves. That matters because WaitPort's probe
    // is already one connection that comes and goes before the viewer's.
    if (name == "x11vnc")
      server = Spawn({"x11vnc", "-display", screen.display, "-rfbport", std::to_string(port), "-localhost", "-nopw",
                      "-forever", "-shared", "-q"},
                     screen.display, {}, "x11vnc.log");
    else
      server = Spawn({"X0tigervnc", "-display", screen.display, "-rfbport", std::to_string(port), "-localhost",
                      "-SecurityTypes", "None"},
                     screen.display, {}, "x0vncserver.log");
    // The probe goes straight to the server and not through the proxy, so it adds nothing to the
    // count. It must succeed before the viewer starts, as the proxy drops a viewer whose
    // connection to the server fails.
    if (!server || !WaitPort(port, 10s)) {
      std::fprintf(stderr, "%s: the server did not listen\n", name.c_str());
      Kill(server);
      return r;
    }
    proxy = std::make_unique<Proxy>();
    if (!proxy->Start(port) || !viewerScreen.Start(kW, kH)) {
      Kill(server);
      return r;
    }
    viewer = Spawn({"xtigervncviewer", "-FullScreen", "-SecurityTypes", "None", "-Shared",
                    "-RemoteResize=0", "127.0.0.1::" + std::to_string(proxy->port)},
                   viewerScreen.display, {}, "viewer.log");
    bytes = [&] { return proxy->down.load(); };
  }
  Settle(bytes, 1500ms, 20s);
  if (bytes() == 0) {
    std::fprintf(stderr, "%s: nothing reached the viewer\n", name.c_str());
    Kill(viewer);
    Kill(server);
    tech.Stop();
    return r;
  }

  for (int p = 0; p < kPhaseCount; ++p) {
    // The counters run on through the whole session and a phase gets the difference. Updates that
    // arrive after a phase has ended count towards the next one; the last phase alone waits for
    // them.
    const uint64_t b0 = bytes();
    const double s0 = CpuSeconds(server.pid), x0 = CpuSeconds(screen.proc.pid);
    if (tech.trace) std::fprintf(tech.trace, "phase %s\n", kPhases[p]);
    Phase(p, screen.display, files, desk);
    if (p == kPhaseCount - 1) Settle(bytes, 1000ms, 5s);  // the last update has landed
    r.phases[p].bytes = bytes() - b0;
    r.phases[p].serverCpu = CpuSeconds(server.pid) - s0;
    r.phases[p].xCpu = CpuSeconds(screen.proc.pid) - x0;
  }

  const std::vector<uint8_t> truth = Grab(screen.display, 0, 0, kW, kH);
  std::vector<uint8_t> seen;
  if (name == "agent") {
    // The reader thread may still be applying messages, so the pixels are copied under its lock. A
    // canvas of another size leaves seen empty and both PSNR figures at 0.
    std::lock_guard<std::mutex> l(tech.m);
    if (tech.canvas.Width() == kW && tech.canvas.Height() == kH)
      seen.assign(tech.canvas.Pixels(), tech.canvas.Pixels() + size_t(kW) * kH * 4);
  } else {
    seen = Grab(viewerScreen.display, 0, 0, kW, kH);
  }
  if (std::getenv("RAVO_KEEP_WORKLOAD")) {
    // The two pictures, to look at.
    ImageEncoder enc;
    const std::pair<const std::vector<uint8_t>*, std::string> pics[] = {{&truth, "screen"}, {&seen, name}};
    for (const auto& [pic, file] : pics) {
      std::vector<uint8_t> png;
      if (pic->size() == size_t(kW) * kH * 4 && enc.EncodePng(pic->data(), kW * 4, 0, 0, kW, kH, png))
        std::ofstream(g_logDir + "/" + file + ".png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
  }
  const int photoX = kPhotoX0;  // twenty drags there and back
  r.photoPsnr = Psnr(truth, seen, photoX, kPhotoY, photoX + kPhotoW, kPhotoY + kPhotoH);
  // The excluded corner covers x from 1840 and y from 1000, where Phase left the pointer at
  // 1910,1070. The pointer is not in the grabbed root image but may be drawn in the viewer's
  // picture.
  r.screenPsnr = Psnr(truth, seen, 0, 0, kW, kH, kW - 80, kH - 80, kW, kH);
  r.ran = true;

  Kill(viewer);
  if (name == "agent") {
    tech.Stop();  // the child sees the socket close and stops
    if (tech.trace) std::fclose(tech.trace);
    // The child gets 5 s to stop its streamer and exit by itself before it is ended by force.
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && waitpid(server.pid, nullptr, WNOHANG) != server.pid) std::this_thread::sleep_for(20ms);
    if (Clock::now() >= end) Kill(server);
    server.pid = -1;
  } else {
    Kill(server);
  }
  return r;
}

void Print(const std::vector<Result>& results) {
  std::printf("\n%-10s %-11s %12s %10s %10s\n", "phase", "system", "bytes", "server s", "X s");
  for (int p = 0; p < kPhaseCount; ++p)
    for (const Result& r : results) {
      if (!r.ran) continue;
      std::printf("%-10s %-11s %12llu %10.3f %10.3f\n", kPhases[p], r.name.c_str(),
                  static_cast<unsigned long long>(r.phases[p].bytes), r.phases[p].serverCpu, r.phases[p].xCpu);
    }
  std::printf("\n%-11s %12s %10s %10s %11s %11s\n", "system", "total bytes", "server s", "X s", "photo dB", "screen dB");
  for (const Result& r : results) {
    if (!r.ran) continue;
    uint64_t b = 0;
    double s = 0, x = 0;
    for (const PhaseFigures& f : r.phases) {
      b += f.bytes;
      s += f.serverCpu;
      x += f.xCpu;
    }
    std::printf("%-11s %12llu %10.3f %10.3f %11.2f %11.2f\n", r.name.c_str(), static_cast<unsigned long long>(b), s, x,
                r.photoPsnr, r.screenPsnr);
  }

  const Result* agent = nullptr;
  std::vector<const Result*> vnc;
  for (const Result& r : results) {
    if (!r.ran) continue;
    if (r.name == "agent")
      agent = &r;
    else
      vnc.push_back(&r);
  }
  // Without the agent and at least one VNC server there is nothing to compare, for instance with
  // --only agent. It also guarantees best() a real value to replace its starting 1e300.
  if (!agent || vnc.empty()) return;
  // The minimum is taken for each goal on its own, so the limits may come from different servers.
  // If they sent 4 MB and 3 MB while scrolling, the agent's limit is 3 / 2 = 1.5 MB.
  auto best = [&](auto value) {
    double v = 1e300;
    for (const Result* r : vnc) v = std::min(v, value(*r));
    return v;
  };
  auto cpu = [](const Result& r, int p) { return r.phases[p].serverCpu + r.phases[p].xCpu; };
  auto total = [&](const Result& r) {
    double t = 0;
    for (int p = 0; p < kPhaseCount; ++p) t += cpu(r, p);
    return t;
  };
  struct Goal {
    const char* what;
    double ours, limit;
    // True when ours must not exceed the limit, false when it must reach it, as for PSNR, where a
    // ratio of 1 or more is the good side.
    bool atMost;
  };
  std::vector<Goal> goals = {
      {"idle CPU (server + X), 8 s", cpu(*agent, 0), best([&](const Result& r) { return cpu(r, 0); }), true},
      {"typing bytes", double(agent->phases[1].bytes), best([](const Result& r) { return double(r.phases[1].bytes); }),
       true},
      {"key-by-key typing bytes", double(agent->phases[2].bytes),
       best([](const Result& r) { return double(r.phases[2].bytes); }),
       true},
      {"scroll bytes <= half", double(agent->phases[3].bytes),
       best([](const Result& r) { return double(r.phases[3].bytes); }) / 2, true},
      {"photo bytes <= half", double(agent->phases[4].bytes),
       best([](const Result& r) { return double(r.phases[4].bytes); }) / 2, true},
      {"total CPU (server + X)", total(*agent), best(total), true},
  };
  for (const Result* r : vnc)
    if (r->name == "x11vnc") goals.push_back({"photo PSNR >= x11vnc's", agent->photoPsnr, r->photoPsnr, false});
  std::printf("\ngoals against the better VNC server of this run\n");
  for (const Goal& g : goals) {
    const bool met = g.atMost ? g.ours <= g.limit : g.ours >= g.limit;
    std::printf("  %-30s ours %12.3f  limit %12.3f  ratio %6.2f  %s\n", g.what, g.ours, g.limit,
                g.limit > 0 ? g.ours / g.limit : 0.0, met ? "met" : "NOT MET");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so the child goes straight to serving and does not create files
  // or start a workload of its own.
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
    signal(SIGPIPE, SIG_IGN);
    return Serve(3, argc >= 3 ? std::atoi(argv[2]) : 1);
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> systems = {"agent", "x11vnc", "x0vncserver"};
  int quality = 1;
  // Options are read in pairs, so a last option without a value is ignored, and so is an unknown
  // pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--only") == 0) {
      systems.clear();
      std::string list = argv[i + 1];
      size_t start = 0;
      // Splits at commas: in "agent,x11vnc" the comma is at 5, giving "agent", and the next name
      // starts at 6.
      while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        systems.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    } else if (std::strcmp(argv[i], "--quality") == 0) {
      // A value of 7 becomes 2, and text that is no number reads as 0.
      quality = std::clamp(std::atoi(argv[i + 1]), 0, 2);
    }
  }
  for (const char* tool : {"Xvfb", "xterm", "less", "display", "xdotool"})
    if (!Have(tool)) {
      std::printf("skipped: %s is missing (scripts/setup installs it)\n", tool);
      return 0;
    }
  Files files;
  if (!MakeFiles(files)) {
    std::printf("skipped: could not write the workload's files\n");
    return 0;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  // readlink does not end the path with a zero byte; the buffer was offered one byte short to
  // leave room for it.
  self[n] = 0;
  std::printf("desktop workload, %dx%d, quality level %d (logs in %s)\n", kW, kH, quality, files.dir.c_str());
  std::vector<Result> results;
  for (const std::string& s : systems) {
    // The x0vncserver system is started under the program name X0tigervnc, so that name is the one
    // looked up. The agent needs no outside program and gets nullptr.
    const char* tool = s == "x11vnc" ? "x11vnc" : s == "x0vncserver" ? "X0tigervnc" : nullptr;
    if (tool && (!Have(tool) || !Have("xtigervncviewer"))) {
      std::printf("%s skipped: not installed\n", s.c_str());
      continue;
    }
    std::printf("running %s ...\n", s.c_str());
    // A system takes a long time to run, and without the flush a redirected output would show its
    // name much later.
    std::fflush(stdout);
    results.push_back(RunSystem(s, files, quality, self));
  }
  Print(results);
  std::error_code ec;
  // The directory holds the logs as well as the workload's files, so the path printed at the start
  // remains valid only when RAVO_KEEP_WORKLOAD is set.
  if (!std::getenv("RAVO_KEEP_WORKLOAD")) std::filesystem::remove_all(files.dir, ec);
  return 0;
}
