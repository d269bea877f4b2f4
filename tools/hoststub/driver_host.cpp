/*
 * Loads a driver DLL by path, keeps its bare file name, resolves the one export and forwards every
 * driver_call through it; driver_call needs a prior successful driver_load, since it calls entry
 * directly. print_string and now_ms format answers and time calls for the report lines.
 */
#include "tools/hoststub/driver_host.h"

#include <cstdio>

// driver_pointer turns a 32-bit answer into a pointer, which only works when pointers are 32 bits
// wide.
static_assert(sizeof(void*) == 4, "the host and its drivers are 32-bit");

bool driver_load(driver_host* d, const char* path, std::string* error) {
  std::string base = path;
  // The name is taken before loading, so it is set even when the load fails: "dir\abc.dll" becomes
  // "abc".
  const std::size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base.erase(0, slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  d->name = base;

  d->module = LoadLibraryA(path);
  if (d->module == nullptr) {
    *error = "LoadLibraryA failed with error " + std::to_string(GetLastError());
    return false;
  }
  const FARPROC proc = GetProcAddress(d->module, "flexnet_driver");
  if (proc == nullptr) {
    *error = "no export flexnet_driver (error " + std::to_string(GetLastError()) + ")";
    // Leaves d with a null module and entry, so a later driver_unload does nothing more.
    driver_unload(d);
    return false;
  }
  // FARPROC stands for any entry point; the export is the host's cdecl call.
  d->entry = reinterpret_cast<flexnet_driver_fn>(reinterpret_cast<void (*)()>(proc));
  return true;
}

void driver_unload(driver_host* d) {
  if (d->module != nullptr) FreeLibrary(d->module);
  d->module = nullptr;
  d->entry = nullptr;
}

std::uint32_t driver_call(const driver_host& d, std::uint32_t code, std::uint32_t channel,
                          std::uint32_t p1, std::uint32_t p2) {
  return d.entry(code, channel, p1, p2);
}

void print_string(const char* name, std::uint32_t answer) {
  const char* s = driver_pointer<char>(answer);
  if (s == nullptr)
    std::printf("%s=null\n", name);
  else
    std::printf("%s=\"%s\"\n", name, s);
}

double now_ms() {
  // The counter frequency is fixed while the system runs, so it is read once, on the first call.
  static const LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  // For example, a count of 5,000,000 at 10,000,000 counts a second gives 500 ms; the values only
  // matter as differences.
  return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}
