#include "proxycore/core_manager.h"

#include "base/file_util.h"
#include "platform/mutation.h"
#include "proxycore/integrity.h"

namespace lodestel::proxycore {

CoreManager::CoreManager(bool smoke_mode, std::unique_ptr<platform::ProcessJob> job)
    : smoke_mode_(smoke_mode), job_(std::move(job)) {}

CoreManager::~CoreManager() { StopAll(); }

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
  if (platform::MutationsBlocked(smoke_mode_) || !job_) {
    return Fail(platform::MutationBlockedError());
  }
  if (auto st = VerifyBinarySHA256(executable, manifest); !st) return Fail(st.error());

  std::lock_guard lock(mu_);
  // The group reopens itself after StopAll; a start that cannot be supervised is refused there.
  auto pid = job_->Start(PathToUtf8(executable), args);
  if (!pid) return Fail(pid.error());
  cmds_.push_back(*pid);
  return *pid;
}

Status CoreManager::StopAll() {
  std::lock_guard lock(mu_);
  Status st = job_ ? job_->StopAll() : Ok();
  cmds_.clear();
  return st;
}

void CoreManager::SetCoreExitHandler(platform::ChildExitHandler handler) {
  std::lock_guard lock(mu_);
  if (job_) job_->SetExitHandler(std::move(handler));
}

void CoreManager::SetCoreOutputHandler(platform::ChildOutputHandler handler) {
  std::lock_guard lock(mu_);
  if (job_) job_->SetErrorOutputHandler(std::move(handler));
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
