// proxycore: the supervised core process: started after its integrity check, bound to this
// program's life, and stopped (killed, waited for and reaped) on request.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/supervised_process.h"
#include "platform/tun_helper.h"

namespace lodestel::proxycore {

// Starts and stops core processes. Outside simulation mode every child belongs to a supervision
// group that ends it when this program ends in any way; StopAll closes the group and the next
// start opens a fresh one. Thread-safe: a start never interleaves with a stop.
class CoreManager {
 public:
  // Fails only when supervision cannot be set up; in simulation mode none is.
  static Result<std::unique_ptr<CoreManager>> New(bool smoke_mode);

  ~CoreManager();  // stops every child
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  // In simulation mode or an isolated runtime: the mutation-blocked error, nothing started.
  // Then VerifyBinarySHA256(executable, manifest): its error, nothing started. Then starts
  // `executable` with `args` (no shell, standard streams on the null device, directory and
  // environment inherited; standard error to the output handler when one is set) and returns
  // its process id. A failure leaves running children as
  // they are.
  Result<std::uint32_t> StartCore(const std::filesystem::path& executable,
                                  const std::filesystem::path& manifest,
                                  const std::vector<std::string>& args);

  // Kills every started child and what it started, waits until each has exited and reaped it,
  // and closes the supervision group. The wait is bounded: the error names a child that did not
  // end (it is left behind, and the next StopAll tries again). Nothing to do in simulation mode.
  Status StopAll();

  // Called when a core ends on its own (a crash, an outside kill, its own exit), never for one
  // ended by StopAll. Runs on the supervision thread: return quickly, never call back into this
  // manager from it. Nothing is reported in simulation mode.
  void SetCoreExitHandler(platform::ChildExitHandler handler);
  // Cores started from now on send their standard error here, line by line and bounded (see
  // ProcessJob::SetErrorOutputHandler); same thread rules as the exit handler.
  void SetCoreOutputHandler(platform::ChildOutputHandler handler);

  // TUN mode: the privileged helper runs the core. `open` makes its client on first use (tests
  // point it at their own bus); unset, the system bus's helper.
  using TunHelperOpener =
      std::function<std::expected<std::unique_ptr<platform::TunHelper>, platform::TunHelperError>(
          platform::TunHelperEvents)>;
  void SetTunHelperOpener(TunHelperOpener open);
  // Starts the core through the helper with `config`, the kill switch as given. The helper's
  // core counts as a child: StopAll stops it (a kill switch stays), its end on its own goes to
  // the exit handler and its standard error to the output handler. Refused in simulation mode.
  std::expected<std::uint32_t, platform::TunHelperError> StartCoreThroughHelper(
      const std::string& config, bool kill_switch, bool allow_lan);
  // The helper's kill switch; nothing to do when no helper was used.
  std::expected<void, platform::TunHelperError> SetTunKillSwitch(bool on);
  // Gives the network back: the helper stops its core and removes the kill switch and whatever
  // the tunnel left in the routing. Nothing to do when no helper was used.
  std::expected<void, platform::TunHelperError> ReleaseTunnel();
  // Whether the helper runs a core for this manager.
  bool TunnelEngaged() const;

  // Children started since the last StopAll, in start order.
  std::vector<std::uint32_t> Children() const;
  // Whether a supervision group is open (none in simulation mode or after StopAll).
  bool HasSupervision() const;

 private:
  explicit CoreManager(bool smoke_mode, std::unique_ptr<platform::ProcessJob> job);

  mutable std::mutex mu_;
  const bool smoke_mode_;
  std::unique_ptr<platform::ProcessJob> job_;  // null in simulation mode
  std::vector<std::uint32_t> cmds_;
  platform::ChildExitHandler exit_handler_;      // also for the helper's core
  platform::ChildOutputHandler output_handler_;  // also for the helper's core
  TunHelperOpener open_helper_;
  std::unique_ptr<platform::TunHelper> helper_;  // opened on first use
  std::uint32_t helper_core_ = 0;                // the helper's running core, 0: none
  bool tunnel_engaged_ = false;                  // the helper holds something for us
};

// The backend's entry point: CoreManager::New.
inline Result<std::unique_ptr<CoreManager>> NewCoreManager(bool smoke_mode) {
  return CoreManager::New(smoke_mode);
}

}  // namespace lodestel::proxycore
