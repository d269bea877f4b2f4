#include <atomic>
#include <cstring>

#include "frame/host_contract.h"

frame_state g_frame;
host_frame rx_frame;
host_frame tx_frame;

namespace {

// The record is handed to the host as driver_stats; its words are atomics so
// that counting on the receive thread and clearing from another thread never
// tear or lose each other.
static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "atomic word must be plain 32 bits");
alignas(4) std::atomic<std::uint32_t> stats_words[sizeof(driver_stats) / 4];

}  // namespace

driver_stats* stats_record() { return reinterpret_cast<driver_stats*>(stats_words); }

void stats_count_rx_frame() {
  stats_words[offsetof(driver_stats, rx_frames) / 4].fetch_add(1, std::memory_order_relaxed);
}

void stats_clear(std::size_t bytes) {
  for (std::size_t i = 0; i < bytes / 4; ++i) stats_words[i].store(0, std::memory_order_relaxed);
}

void frame_reset_loaded() {
  g_frame.base_channel.store(0);
  g_frame.pending_tx_channel = 0;
  g_frame.pending_tx_frame = nullptr;
  g_frame.channel_word = 0;
  std::memset(&rx_frame, 0, sizeof rx_frame);
  std::memset(&tx_frame, 0, sizeof tx_frame);
  stats_clear(sizeof(driver_stats));
}
