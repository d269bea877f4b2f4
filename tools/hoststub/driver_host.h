// A driver DLL as the FlexNet host sees it: loaded by path and called only
// through its one export, with four 32-bit words and a 32-bit answer.
#pragma once

#include <cstdint>
#include <string>

#include "tools/hoststub/host_win32.h"

using flexnet_driver_fn = std::uint32_t(__cdecl*)(std::uint32_t code, std::uint32_t channel,
                                                  std::uint32_t p1, std::uint32_t p2);

struct driver_host {
  HMODULE module = nullptr;
  flexnet_driver_fn entry = nullptr;
  std::string name;  // file name without folder and extension
};

// Answers false with a readable reason in *error when the DLL or its export
// cannot be found.
bool driver_load(driver_host* d, const char* path, std::string* error);
void driver_unload(driver_host* d);

// Safe to call from any thread: the host calls in from several.
std::uint32_t driver_call(const driver_host& d, std::uint32_t code, std::uint32_t channel = 0,
                          std::uint32_t p1 = 0, std::uint32_t p2 = 0);

// A string answer as a report line: name="text", or name=null. Quoted, so
// that an empty string and a null answer differ.
void print_string(const char* name, std::uint32_t answer);

// The host's clock, for timing driver calls.
double now_ms();

// Pointer answers point into the driver's static storage.
template <typename T>
const T* driver_pointer(std::uint32_t answer) {
  return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(answer));
}
