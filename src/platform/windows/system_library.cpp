#include "platform/windows/system_library.h"

#include <map>
#include <mutex>
#include <string>

namespace lodestel::platform {

FARPROC SystemProc(const wchar_t* dll, const char* proc) {
  static std::mutex mu;
  static std::map<std::wstring, HMODULE> loaded;  // never unloaded: callers keep the addresses
  HMODULE module = nullptr;
  {
    std::lock_guard lock(mu);
    auto it = loaded.find(dll);
    if (it == loaded.end()) {
      module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      // A failed load is not remembered: the next call tries again.
      if (module != nullptr) loaded.emplace(dll, module);
    } else {
      module = it->second;
    }
  }
  return module != nullptr ? ::GetProcAddress(module, proc) : nullptr;
}

}  // namespace lodestel::platform
