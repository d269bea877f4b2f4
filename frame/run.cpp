#include "frame/run.h"

run_state run;
plat::mutex lifecycle_lock;

void run_stop() {
  run.gate.request_stop();
  // After the request: whoever wakes finds it raised.
  const plat::handle stop_event = run_stop_event();
  if (stop_event != nullptr) plat::set_event(stop_event);
  run.receive_wake.set();
  run.gate.wait_empty();
  // Not left for the next run: its first pause would end at once.
  run.receive_wake.wait(0);
}

void run_renew_stop_event() {
  run_drop_stop_event();
  run.stop_event.store(plat::create_event(true, false), std::memory_order_release);
}

void run_drop_stop_event() {
  const plat::handle old = run.stop_event.exchange(nullptr, std::memory_order_acq_rel);
  if (old != nullptr) plat::close_handle(old);
}

host_frame* finish_rx_frame() {
  rx_frame.channel = 0;
  rx_frame.txdelay = 0;
  stats_count_rx_frame();
  return &rx_frame;
}

void run_reset_loaded() {
  run.gate.reset_loaded();
  run.stop_event.store(nullptr);
  run.generation.store(0);
  run.started = false;
}
