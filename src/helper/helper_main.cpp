// lodestel-helper: the root helper that runs the core in TUN mode for the active local user.
// Started by the system bus on demand; see docs/tun-helper.md for what it lets a user do.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/core_store.h"
#include "helper/helper_service.h"

int main(int argc, char** argv) {
  lodestel::helper::ServiceOptions opts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lodestel-helper: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--store") {
      opts.stores.emplace_back(value());
    } else if (a == "--runtime-dir") {
      opts.runtime_dir = value();
    } else if (a == "--idle-seconds") {
      opts.idle_seconds = std::atoi(value().c_str());
      if (opts.idle_seconds < 1) opts.idle_seconds = 1;
    } else {
      std::fprintf(stderr,
                   "usage: lodestel-helper [--store DIR]... [--runtime-dir DIR] [--idle-seconds N]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "lodestel-helper: must run as root (it is started by the system bus)\n");
    return 1;
  }
  if (opts.stores.empty()) {
    opts.stores = {lodestel::helper::kPackageCoreStore, lodestel::helper::kHelperCoreStore};
  }
  return lodestel::helper::RunHelperService(opts);
}
