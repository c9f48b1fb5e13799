/*
 * Holds the launcher parts shared by POSIX and Windows that only read what the child has already
 * left behind: the ports it announced on standard output, and its standard error file.
 */
#include "fakecore_process.h"

#include <cstdlib>

#include "base/file_util.h"

namespace lodestel::fakecore {

namespace {

int ReportedPort(std::string_view output, std::string_view prefix) {
  for (size_t at = output.find(prefix); at != std::string_view::npos;
       at = output.find(prefix, at + 1)) {
    // A match counts only at the start of a line. The first complete matching line gives the port
    // from the text after its last colon: "[::1]:8080\n" gives 8080, and a non-numeric tail gives
    // 0.
    if (at != 0 && output[at - 1] != '\n') continue;
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) return 0;  // the line is not complete yet
    std::string_view address = output.substr(at + prefix.size(), end - at - prefix.size());
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return 0;
    return std::atoi(std::string(address.substr(colon + 1)).c_str());
  }
  return 0;
}

}  // namespace

std::string FakeCoreProcess::ExecutablePath() { return LODESTEL_FAKECORE_PATH; }

Status FakeCoreProcess::WaitReady(std::chrono::milliseconds timeout) {
  return WaitForLine("fakecore: ready\n", timeout);
}

Status FakeCoreProcess::WaitInboundsReady(std::chrono::milliseconds timeout) {
  return WaitForLine("fakecore: inbounds ready\n", timeout);
}

int FakeCoreProcess::InboundPort(std::string_view tag) const {
  // stdout_seen_ grows only inside WaitForLine, so a port shows up only after a wait has read past
  // its line.
  return ReportedPort(stdout_seen_, "fakecore: inbound " + std::string(tag) + " listens on ");
}

int FakeCoreProcess::ApiPort() const {
  return ReportedPort(stdout_seen_, "fakecore: clash api listens on ");
}

std::string FakeCoreProcess::Stderr() const {
  auto text = ReadFile(PathFromUtf8(stderr_path_));
  return text ? *text : std::string();
}

}  // namespace lodestel::fakecore
