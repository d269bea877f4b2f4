// platform.h must be read before <windows.h>.
// clang-format off
#include "platform/platform.h"
#include <windows.h>
// clang-format on

plat::module plat::library_module = nullptr;

// Only the module handle is kept: the dialogs load their templates from it.
// Anything more here would run under the loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) plat::library_module = reinterpret_cast<plat::module>(instance);
  return TRUE;
}
