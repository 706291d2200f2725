#pragma once
// Generated screen content for the screen tests and benchmarks.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

struct Frame {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> px;  // BGRA, stride w * 4

  Frame() = default;
  Frame(int32_t width, int32_t height, uint32_t colour = 0xFFFFFFFF) : w(width), h(height), px(size_t(width) * height * 4) {
    Fill(0, 0, w, h, colour);
  }
  int32_t Stride() const { return w * 4; }
  uint8_t* At(int32_t x, int32_t y) { return px.data() + (size_t(y) * w + x) * 4; }
  const uint8_t* At(int32_t x, int32_t y) const { return px.data() + (size_t(y) * w + x) * 4; }
  uint32_t Get(int32_t x, int32_t y) const {
    uint32_t v;
    std::memcpy(&v, At(x, y), 4);
    return v;
  }
  void Set(int32_t x, int32_t y, uint32_t c) {
    if (x >= 0 && y >= 0 && x < w && y < h) std::memcpy(At(x, y), &c, 4);
  }
  void Fill(int32_t x, int32_t y, int32_t fw, int32_t fh, uint32_t c) {
    for (int32_t yy = y; yy < y + fh && yy < h; ++yy)
      for (int32_t xx = x; xx < x + fw && xx < w; ++xx) Set(xx, yy, c);
  }
};

// 0xAARRGGBB as stored little-endian: B, G, R, A.
inline uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) { return 0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; }

// Pseudo-glyphs: a fixed set of 64 random 6 x 11 patterns of ink and grey
// edge pixels, picked at random per character cell, so glyphs repeat as in
// real text while every text line differs from the others.
inline const std::vector<uint8_t>& Glyphs() {
  static const std::vector<uint8_t> g = [] {
    std::mt19937 rng(99);
    std::vector<uint8_t> v(64 * 66);
    for (auto& p : v) {
      uint32_t r = rng() % 10;
      p = r < 3 ? 2 : r == 3 ? 1 : 0;
    }
    return v;
  }();
  return g;
}

inline void DrawText(Frame& f, int32_t x, int32_t y, int32_t chars, std::mt19937& rng, uint32_t ink = Rgb(20, 20, 20),
                     uint32_t edge = Rgb(140, 140, 140)) {
  const std::vector<uint8_t>& glyphs = Glyphs();
  for (int32_t c = 0; c < chars; ++c) {
    uint32_t pick = rng() % 72;
    if (pick >= 64) continue;  // spaces
    const uint8_t* g = &glyphs[pick * 66];
    int32_t cx = x + c * 8;
    for (int32_t gy = 0; gy < 11; ++gy)
      for (int32_t gx = 0; gx < 6; ++gx) {
        uint8_t v = g[gy * 6 + gx];
        if (v == 2) f.Set(cx + gx, y + gy, ink);
        else if (v == 1) f.Set(cx + gx, y + gy, edge);
      }
  }
}

// A long document: lines of text 18 pixels apart on white.
inline Frame MakeDocument(int32_t w, int32_t h, uint32_t seed = 1) {
  Frame f(w, h, Rgb(255, 255, 255));
  std::mt19937 rng(seed);
  for (int32_t y = 4; y + 12 < h; y += 18) DrawText(f, 40, y, (w - 80) / 8, rng);
  return f;
}

// A window of the document starting at row top.
inline Frame View(const Frame& doc, int32_t top, int32_t h) {
  Frame f;
  f.w = doc.w;
  f.h = h;
  f.px.assign(doc.px.begin() + size_t(top) * doc.w * 4, doc.px.begin() + size_t(top + h) * doc.w * 4);
  return f;
}

// Smooth colour fields with noise: thousands of colours, JPEG content.
inline void DrawPhoto(Frame& f, int32_t x0, int32_t y0, int32_t pw, int32_t ph, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  for (int32_t y = y0; y < y0 + ph && y < f.h; ++y)
    for (int32_t x = x0; x < x0 + pw && x < f.w; ++x) {
      int n = int(rng() % 24);
      int r = (x - x0) * 200 / pw + n, g = (y - y0) * 200 / ph + n, b = ((x - x0) + (y - y0)) * 100 / (pw + ph) + 60 + n;
      f.Set(x, y, Rgb(uint8_t(r), uint8_t(g), uint8_t(b)));
    }
}

inline Frame MakePhoto(int32_t w, int32_t h) {
  Frame f(w, h);
  DrawPhoto(f, 0, 0, w, h);
  return f;
}

// Desktop-like content: wallpaper gradient, task bar, windows with title
// bars, buttons, text and one picture.
inline Frame MakeDesktop(int32_t w, int32_t h, uint32_t seed = 3) {
  Frame f(w, h);
  for (int32_t y = 0; y < h; ++y) f.Fill(0, y, w, 1, Rgb(30, uint8_t(60 + y * 60 / h), uint8_t(110 + y * 40 / h)));
  std::mt19937 rng(seed);
  f.Fill(0, h - 40, w, 40, Rgb(32, 32, 36));
  for (int32_t i = 0; i < 8; ++i) f.Fill(60 + i * 52, h - 34, 40, 28, Rgb(70, 90, 140));
  struct Win { int32_t x, y, w, h; } wins[] = {{80, 60, 900, 640}, {700, 200, 1000, 700}};
  for (const Win& win : wins) {
    f.Fill(win.x - 1, win.y - 1, win.w + 2, win.h + 2, Rgb(90, 90, 90));
    f.Fill(win.x, win.y, win.w, 32, Rgb(225, 230, 238));
    DrawText(f, win.x + 12, win.y + 10, 30, rng);
    f.Fill(win.x, win.y + 32, win.w, win.h - 32, Rgb(250, 250, 250));
    for (int32_t y = win.y + 50; y + 14 < win.y + win.h - 60; y += 18) DrawText(f, win.x + 20, y, (win.w - 300) / 8, rng);
    for (int32_t b = 0; b < 3; ++b) {
      f.Fill(win.x + win.w - 300 + b * 95, win.y + win.h - 44, 85, 30, Rgb(0, 120, 215));
      DrawText(f, win.x + win.w - 290 + b * 95, win.y + win.h - 35, 7, rng, Rgb(255, 255, 255), Rgb(120, 180, 230));
    }
  }
  DrawPhoto(f, 700 + 1000 - 260, 260, 240, 180);
  return f;
}
