// platform (Windows): functions of system DLLs that are loaded on first use, only from the
// system directory so that a DLL planted beside the executable is never picked up.
#pragma once

#include <windows.h>

namespace lodestel::platform {

// The address of `proc` in the system DLL `dll`, loading the DLL on the first call for it; null
// when either is unavailable. The DLL stays loaded for the life of the process. Thread-safe.
FARPROC SystemProc(const wchar_t* dll, const char* proc);

}  // namespace lodestel::platform
