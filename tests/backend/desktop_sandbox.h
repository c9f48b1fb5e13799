// The whole suite in one isolated desktop session under a temporary home: a GoogleTest global
// environment, since GLib reads the session's variables once per process.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine_rig.h"
#include "test_support.h"

namespace lodestel::backend {

class DesktopSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testing::TempDir>();
    session_ = std::make_unique<DesktopSession>(home_->path());
  }
  void TearDown() override {
    session_.reset();
    home_.reset();
  }

 private:
  std::unique_ptr<testing::TempDir> home_;
  std::unique_ptr<DesktopSession> session_;
};

}  // namespace lodestel::backend
