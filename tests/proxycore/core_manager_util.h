// What the core manager's suites (POSIX and Windows) share: the exit reports a manager gives,
// the double's control API answering, and the hash manifest beside the binaries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "base/json_util.h"
#include "net/http_client.h"
#include "platform/supervised_process.h"
#include "proxycore/integrity.h"
#include "test_support.h"

namespace lodestel::testing {

// Collects the exit reports of a manager's cores.
class ExitLog {
 public:
  platform::ChildExitHandler Handler() {
    return [this](const platform::ChildExit& e) {
      std::lock_guard lock(mu_);
      exits_.push_back(e);
      cv_.notify_all();
    };
  }
  std::optional<platform::ChildExit> WaitFor(std::uint32_t pid, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<platform::ChildExit> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : exits_) {
        if (e.pid == pid) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return exits_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::ChildExit> exits_;
};

// The double answers its control API on `port` within `bound`: it really runs with our
// configuration. Another process's listener signals nothing here, so it is asked again after
// short pauses.
inline bool ControlApiAnswers(int port, std::chrono::milliseconds bound) {
  using namespace std::chrono_literals;
  net::ClientOptions options;
  options.timeout = 500ms;
  net::HttpClient client(options);
  net::Request req = net::Request::Get("http://127.0.0.1:" + std::to_string(port) + "/version");
  req.headers.Set("Authorization", "Bearer s3cret");
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto r = client.Do(net::Context::Background(), req);
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Records `binary`'s hash in the manifest, keeping the entries already there.
inline bool AddToManifest(const std::filesystem::path& manifest,
                          const std::filesystem::path& binary) {
  auto hex = proxycore::FileSHA256Hex(binary);
  if (!hex) return false;
  json m = std::filesystem::exists(manifest) ? json::parse(ReadTextFile(manifest)) : json::object();
  m[PathToUtf8(binary.filename())] = *hex;
  WriteTextFile(manifest, m.dump());
  return true;
}

}  // namespace lodestel::testing
