// The host contract and the Windows API, in the one order that compiles:
// the contract's platform header names constants that <windows.h> turns into
// macros.
#pragma once

// clang-format off
#include "frame/host_contract.h"
#include <windows.h>
// clang-format on
