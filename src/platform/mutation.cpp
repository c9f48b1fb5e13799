#include "platform/mutation.h"

#include <cstdlib>

#include "base/strings.h"

namespace lodestel::platform {

namespace {
// The variable that isolates the runtime directory (read by the settings module as well).
constexpr const char* kRuntimeDirEnv = "ZELQ_RUNTIME_DIR";
}  // namespace

Error MutationBlockedError() {
  return Error(std::string(kMutationBlockedText), Error::Kind::kMutationBlocked);
}

bool IsMutationBlocked(const Error& e) { return e.Is(Error::Kind::kMutationBlocked); }

bool RuntimeDirIsolated() {
  const char* v = std::getenv(kRuntimeDirEnv);
  return v != nullptr && !TrimView(v).empty();
}

bool MutationsBlocked(bool smoke_mode) { return smoke_mode || RuntimeDirIsolated(); }

}  // namespace lodestel::platform
