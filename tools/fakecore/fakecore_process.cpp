#include "fakecore_process.h"

#include "base/file_util.h"

namespace lodestel::fakecore {

std::string FakeCoreProcess::ExecutablePath() { return LODESTEL_FAKECORE_PATH; }

Status FakeCoreProcess::WaitReady(std::chrono::milliseconds timeout) {
  return WaitForLine("fakecore: ready\n", timeout);
}

Status FakeCoreProcess::WaitInboundsReady(std::chrono::milliseconds timeout) {
  return WaitForLine("fakecore: inbounds ready\n", timeout);
}

std::string FakeCoreProcess::Stderr() const {
  auto text = ReadFile(PathFromUtf8(stderr_path_));
  return text ? *text : std::string();
}

}  // namespace lodestel::fakecore
