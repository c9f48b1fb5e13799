/*
 * Supervises core processes in two ways: directly, as children of a platform process job, or
 * through a privileged TUN helper that runs the core itself. New creates the job unless in smoke
 * mode. StartCore hashes the binary, then starts it under the job and records its pid. StopAll
 * ends both the job's children and the helper's core. One mutex guards every field, including the
 * exit and output handlers that the helper's event callbacks read from the helper client's thread.
 */
#include "proxycore/core_manager.h"

#include "base/file_util.h"
#include "platform/mutation.h"
#include "proxycore/integrity.h"

namespace lodestel::proxycore {

CoreManager::CoreManager(bool smoke_mode, std::unique_ptr<platform::ProcessJob> job)
    : smoke_mode_(smoke_mode), job_(std::move(job)) {}

CoreManager::~CoreManager() { StopAll(); }

// In smoke mode the job stays null, so the `!job_` test in both start methods refuses them as
// well.
Result<std::unique_ptr<CoreManager>> CoreManager::New(bool smoke_mode) {
  std::unique_ptr<platform::ProcessJob> job;
  if (!smoke_mode) {
    auto created = platform::ProcessJob::Create();
    if (!created) return Fail(created.error());
    job = std::move(*created);
  }
  return std::unique_ptr<CoreManager>(new CoreManager(smoke_mode, std::move(job)));
}

Result<std::uint32_t> CoreManager::StartCore(const std::filesystem::path& executable,
                                             const std::filesystem::path& manifest,
                                             const std::vector<std::string>& args) {
  // Both checks and the hash step run before the lock is taken, so StopAll and the getters are not
  // held up while the binary is read.
  if (platform::MutationsBlocked(smoke_mode_) || !job_) {
    return Fail(platform::MutationBlockedError());
  }
  if (auto st = VerifyBinarySHA256(executable, manifest); !st) return Fail(st.error());

  std::lock_guard lock(mu_);
  // The group reopens itself after StopAll; a start that cannot be supervised is refused there.
  auto pid = job_->Start(PathToUtf8(executable), args);
  if (!pid) return Fail(pid.error());
  // A pid is recorded only after a successful start; Children returns this list until the next
  // StopAll.
  cmds_.push_back(*pid);
  return *pid;
}

Status CoreManager::StopAll() {
  std::lock_guard lock(mu_);
  // The job's result comes first; a helper failure replaces it only when the job stop succeeded,
  // so the first error is the one reported.
  Status st = job_ ? job_->StopAll() : Ok();
  cmds_.clear();
  if (helper_ && helper_core_ != 0) {
    // Zeroed before Stop, so the helper's core_exited event for this pid finds no match and the
    // exit handler is not called for a core that StopAll ended.
    helper_core_ = 0;
    if (auto r = helper_->Stop(); !r && st) st = Fail("tun helper: " + r.error().message);
  }
  return st;
}

void CoreManager::SetCoreExitHandler(platform::ChildExitHandler handler) {
  std::lock_guard lock(mu_);
  // A copy stays here because the helper's event callbacks read exit_handler_, not the job's.
  exit_handler_ = handler;
  if (job_) job_->SetExitHandler(std::move(handler));
}

void CoreManager::SetCoreOutputHandler(platform::ChildOutputHandler handler) {
  std::lock_guard lock(mu_);
  output_handler_ = handler;
  if (job_) job_->SetErrorOutputHandler(std::move(handler));
}

void CoreManager::SetTunHelperOpener(TunHelperOpener open) {
  std::lock_guard lock(mu_);
  open_helper_ = std::move(open);
}

std::expected<std::uint32_t, platform::TunHelperError> CoreManager::StartCoreThroughHelper(
    const std::string& config, bool kill_switch, bool allow_lan) {
  if (platform::MutationsBlocked(smoke_mode_) || !job_) {
    return std::unexpected(platform::TunHelperError{platform::TunHelperFailure::kFailed,
                                                    platform::MutationBlockedError().message()});
  }
  std::lock_guard lock(mu_);
  // The helper client is opened once and kept for the manager's life; later calls only reconnect
  // it.
  if (!helper_) {
    platform::TunHelperEvents events;
    // The helper's signals arrive on its client's thread; the handlers are read under the lock
    // so a handler set later is the one called.
    events.core_exited = [this](std::uint32_t pid, int code, int signal) {
      platform::ChildExitHandler handler;
      {
        std::lock_guard l(mu_);
        if (pid != helper_core_) return;  // one StopAll ended, or an older one
        helper_core_ = 0;
        handler = exit_handler_;
      }
      platform::ChildExit e;
      e.pid = pid;
      e.signaled = signal != 0;
      // Example: a kill by signal 9 gives signaled true and code 9; a plain exit with status 1 and
      // no signal gives signaled false and code 1.
      e.code = signal != 0 ? signal : code;
      if (handler) handler(e);
    };
    events.core_output = [this](const std::string& line) {
      platform::ChildOutputHandler handler;
      std::uint32_t pid;
      {
        std::lock_guard l(mu_);
        handler = output_handler_;
        // Read together with the handler; the pid is 0 when no helper core is recorded.
        pid = helper_core_;
      }
      if (handler) handler(pid, line);
    };
    // The opener runs while mu_ is held.
    auto opened = open_helper_ ? open_helper_(std::move(events)) : platform::OpenTunHelper(std::move(events));
    if (!opened) return std::unexpected(opened.error());
    helper_ = std::move(*opened);
  }
  auto pid = helper_->Connect(config, kill_switch, allow_lan);
  if (!pid) return std::unexpected(pid.error());
  // Replaces any earlier pid, so a late exit event for an older core is ignored by the check in
  // core_exited.
  helper_core_ = *pid;
  tunnel_engaged_ = true;
  return *pid;
}

std::expected<void, platform::TunHelperError> CoreManager::SetTunKillSwitch(bool on) {
  std::lock_guard lock(mu_);
  if (!helper_) return {};
  return helper_->SetKillSwitch(on);
}

std::expected<void, platform::TunHelperError> CoreManager::ReleaseTunnel() {
  std::lock_guard lock(mu_);
  if (!helper_ || !tunnel_engaged_) return {};
  // Cleared before Disconnect so the exit event for this core is not passed to the exit handler.
  helper_core_ = 0;
  tunnel_engaged_ = false;
  return helper_->Disconnect();
}

bool CoreManager::TunnelEngaged() const {
  std::lock_guard lock(mu_);
  // Based on helper_core_, so this turns false as soon as the helper's core exits or StopAll runs,
  // even though tunnel_engaged_ may still be set.
  return helper_core_ != 0;
}

std::vector<std::uint32_t> CoreManager::Children() const {
  std::lock_guard lock(mu_);
  return cmds_;
}

bool CoreManager::HasSupervision() const {
  std::lock_guard lock(mu_);
  return job_ != nullptr && job_->HasJob();
}

}  // namespace lodestel::proxycore
