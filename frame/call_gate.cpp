#include "frame/call_gate.h"

plat::mutex lifecycle_lock;

bool call_gate::enter() {
  calls_.fetch_add(1);
  plat::pause_point("call_gate::enter");
  if (stop_requested_.load() == 0) return true;
  calls_.fetch_sub(1);
  return false;
}

void call_gate::leave() { calls_.fetch_sub(1); }

void call_gate::close(std::uint32_t step_ms) {
  stop_requested_.store(1);
  while (calls_.load() != 0) plat::sleep(step_ms);
}

void call_gate::reset_loaded() {
  stop_requested_.store(0);
  calls_.store(0);
}
