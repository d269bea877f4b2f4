// Module state back to a freshly constructed value.
#pragma once

#include <new>

// Ends the state's life and constructs it anew in place: every field,
// one added later included, takes its initial value. An assignment would do
// the same, but atomics, gates and wake-ups can be neither copied nor
// assigned. No other thread may touch the state meanwhile.
template <typename T>
void rebuild(T& state) {
  state.~T();
  ::new (static_cast<void*>(&state)) T();
}
