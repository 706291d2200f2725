#pragma once
// One QApplication for a whole test program, made before the first test and
// gone after the last. On the X platform every test skips without a display
// (Qt aborts without one).
#include <QApplication>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/display.h"

class QtAppEnvironment : public testing::Environment {
 public:
  // platform "": Qt's choice ($QT_QPA_PLATFORM); "xcb": the X display.
  QtAppEnvironment(std::string name, std::string platform = "") : name_(std::move(name)), platform_(std::move(platform)) {}
  void SetUp() override {
    if (platform_ == "xcb") RAVO_SKIP_WITHOUT_DISPLAY();
    argv_ = {name_.data()};
    if (!platform_.empty()) argv_.insert(argv_.end(), {option_.data(), platform_.data()});
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(argv_.size()) - 1;
    app_ = std::make_unique<QApplication>(argc_, argv_.data());
  }
  void TearDown() override { app_.reset(); }

 private:
  std::string name_, platform_, option_ = "-platform";
  std::vector<char*> argv_;
  int argc_ = 0;  // QApplication keeps a reference to it
  std::unique_ptr<QApplication> app_;
};
