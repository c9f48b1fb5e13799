/* A stand-in for Windows' bcryptprimitives.dll for Wine prefixes that lack it (Debian 12's Wine
 * 8.0). Every Go program since Go 1.22 loads it at start for ProcessPrng and stops with
 * "bcryptprimitives.dll not found" without it. ProcessPrng fills the buffer from the system's
 * cryptographic generator (RtlGenRandom, exported by advapi32 as SystemFunction036).
 * Build: x86_64-w64-mingw32-gcc -shared -o bcryptprimitives.dll bcryptprimitives.c -ladvapi32 */
#include <windows.h>

BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length) {
  while (length > 0) {
    ULONG chunk = length > 0x40000000 ? 0x40000000 : (ULONG)length;
    if (!SystemFunction036(data, chunk)) return FALSE;
    data += chunk;
    length -= chunk;
  }
  return TRUE;
}
