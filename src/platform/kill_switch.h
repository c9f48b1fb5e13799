// platform: the kill-switch flag. It records the user's choice; nothing on the machine changes.
#pragma once

#include <mutex>

#include "base/error.h"

namespace lodestel::platform {

class WinKillSwitch {
 public:
  explicit WinKillSwitch(bool smoke_mode) : smoke_mode_(smoke_mode) {}

  // Stores the flag; the mutation-blocked error in simulation mode or an isolated runtime.
  Status SetEnabled(bool enabled);
  bool Enabled() const;

 private:
  bool smoke_mode_;
  mutable std::mutex mu_;
  bool enabled_ = false;
};

}  // namespace lodestel::platform
