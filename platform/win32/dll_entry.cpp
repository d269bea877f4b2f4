// host_contract.h reaches platform.h, which must be read before <windows.h>.
// clang-format off
#include "frame/host_contract.h"
#include <windows.h>
// clang-format on

// Only the module handle is kept: the dialogs load their templates from it.
// Anything more here would run under the loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) module_handle = reinterpret_cast<plat::module>(instance);
  return TRUE;
}
