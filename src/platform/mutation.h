// platform: the refusal every machine-changing operation gives in simulation mode or an isolated
// runtime, and the test that decides it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace lodestel::platform {

inline constexpr std::string_view kMutationBlockedText =
    "winsys: system mutation blocked in --ui-smoke / isolated runtime mode";

// The shared mutation-blocked error (kind kMutationBlocked, text kMutationBlockedText). The core
// manager returns it too.
Error MutationBlockedError();

// True when `e` or an error it wraps is the mutation-blocked error.
bool IsMutationBlocked(const Error& e);

// True when the runtime directory is isolated: ZELQ_RUNTIME_DIR, trimmed, is not empty. Same
// test as the settings module's; the platform layer sits below settings and reads it itself.
bool RuntimeDirIsolated();

// True when changes to the machine must be refused: simulation mode or an isolated runtime.
bool MutationsBlocked(bool smoke_mode);

}  // namespace lodestel::platform
