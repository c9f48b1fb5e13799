// platform (Windows): the kill-on-close job object behind ProcessJob.
#pragma once

#include "base/error.h"
#include "platform/windows/win_handle.h"

namespace lodestel::platform {

// An unnamed job with default security whose extended limit information has exactly
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE (0x2000) set and every other member zero.
Result<UniqueHandle> CreateKillOnCloseJob();

}  // namespace lodestel::platform
