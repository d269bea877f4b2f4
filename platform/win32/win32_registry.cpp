// Registry values (advapi32) and libraries (kernel32).
#include "platform/win32/win32_layout.h"

using plat_win32::dword_ptr;

namespace plat {

// Returns the system's status code instead of a bool: 0 (ERROR_SUCCESS) on success. size is in and
// out, capacity before the call and bytes stored after it.
std::int32_t reg_query_value(reg_key key, const char* name, std::uint32_t* type, void* data,
                             std::uint32_t* size) {
  return RegQueryValueExA(static_cast<HKEY>(key), name, nullptr, dword_ptr(type),
                          static_cast<LPBYTE>(data), dword_ptr(size));
}

// Also returns the raw status code; size is the byte count of data, including any string
// terminator.
std::int32_t reg_set_value(reg_key key, const char* name, std::uint32_t type, const void* data,
                           std::uint32_t size) {
  return RegSetValueExA(static_cast<HKEY>(key), name, 0, type, static_cast<const BYTE*>(data),
                        size);
}

// Returns the length without the terminator, or the size needed when buf is too small, and 0 on
// failure.
std::uint32_t get_system_directory(char* buf, std::uint32_t size) {
  return GetSystemDirectoryA(buf, size);
}

module load_library(const char* path) { return LoadLibraryA(path); }

// A missing entry point gives null.
void* get_proc_address(module m, const char* name) {
  // The caller casts back to the entry point's own function type.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m), name));
}

bool free_library(module m) { return FreeLibrary(static_cast<HMODULE>(m)) != FALSE; }

}  // namespace plat
