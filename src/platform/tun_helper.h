// platform: the privileged helper that runs the core in TUN mode. The app never gains a
// privilege itself: it hands the helper the configuration and the kill switch's wish, and hears
// back when the core ends and what it wrote to its standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace lodestel::platform {

struct TunHelperEvents {
  // The core the helper runs ended on its own (code -1 and the signal when killed). On the
  // client's own thread: return quickly.
  std::function<void(std::uint32_t pid, int code, int signal)> core_exited;
  // One line of the core's standard error.
  std::function<void(const std::string& line)> core_output;
};

// Why the helper could not serve, for the message the user sees.
enum class TunHelperFailure {
  kNotInstalled,  // nothing on the system bus answers to its name
  kNotAllowed,    // polkit refused, or the tunnel belongs to another user
  kRefused,       // the helper refused the configuration or the core
  kFailed,        // anything else (bus gone, core would not start)
};

struct TunHelperError {
  TunHelperFailure failure = TunHelperFailure::kFailed;
  std::string message;  // the helper's own words
};

class TunHelper {
 public:
  virtual ~TunHelper() = default;
  // Checks and starts the core with `config` (the core's JSON); with `kill_switch` the firewall
  // table is in place before it starts. Replaces a core this client started before. The core's
  // process id.
  virtual std::expected<std::uint32_t, TunHelperError> Connect(const std::string& config,
                                                               bool kill_switch, bool allow_lan) = 0;
  // Stops the core; the kill switch, when on, stays in place.
  virtual std::expected<void, TunHelperError> Stop() = 0;
  // Stops the core and removes the kill switch and whatever the core left in the routing.
  virtual std::expected<void, TunHelperError> Disconnect() = 0;
  virtual std::expected<void, TunHelperError> SetKillSwitch(bool on) = 0;
  // The emergency reset: everything the helper put in place goes, whoever owned it.
  virtual std::expected<void, TunHelperError> Reset() = 0;
};

// Whether a helper is installed: its name is owned or can be activated on the system bus at
// `bus_address` (empty: the system bus of the environment). Windows: false for now.
bool TunHelperInstalled(const std::string& bus_address = {});

// A client on its own connection to the system bus, its signals served by a thread it owns and
// joins on destruction. Windows: kNotInstalled.
std::expected<std::unique_ptr<TunHelper>, TunHelperError> OpenTunHelper(
    TunHelperEvents events, const std::string& bus_address = {});

}  // namespace lodestel::platform
