// The system headers for the wrappers, plus checks that the boundary's records
// match the system's so that they can be handed over by reinterpret_cast.
#pragma once

// platform.h names constants that <windows.h> defines as macros, so it has to
// be read first; after <windows.h> those names are only reachable as macros.
// clang-format off
#include "platform/platform.h"
#include <windows.h>
#include <hidsdi.h>
#include <setupapi.h>
// clang-format on

#include <cstddef>

static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "DWORD is 32 bits");
static_assert(sizeof(LONG) == sizeof(std::int32_t), "LONG is 32 bits");
static_assert(sizeof(HANDLE) == sizeof(plat::handle), "handles are pointers");
static_assert(sizeof(HWND) == sizeof(plat::window), "windows are pointers");
static_assert(sizeof(INT_PTR) == sizeof(std::intptr_t), "INT_PTR is pointer-wide");
static_assert(sizeof(WPARAM) == sizeof(std::uintptr_t), "WPARAM is pointer-wide");

namespace plat_win32 {

inline LPDWORD dword_ptr(std::uint32_t* p) { return reinterpret_cast<LPDWORD>(p); }

}  // namespace plat_win32
