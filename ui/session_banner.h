#pragma once
// The red strip at the top of the primary screen while a session runs. It
// never takes the focus, and the user cannot close it except through its
// button (closes from the window system are refused).
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class SessionBanner : public QWidget {
 public:
  // `dpi` 0 reads the screen's logical DPI.
  explicit SessionBanner(std::function<void()> endSession, int dpi = 0);
  ~SessionBanner() override;

  void BannerShow(const std::string& technicianName, const std::string& securityCode);
  void BannerHide();

  // The label text currently shown (diagnostics and tests).
  std::string Text() const;
  // Lets the window close for good at shutdown.
  void Destroy();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
