#include <atomic>

#include "frame/driver_ops.h"
#include "frame/error_latch.h"
#include "frame/host_contract.h"
#include "frame/receive_owner.h"
#include "frame/run.h"

namespace {

// Every word of the statistics record the host may ask to clear.
constexpr std::size_t STATS_CLEARED_BYTES = 24;

host_word ptr_answer(const void* p) { return reinterpret_cast<host_word>(p); }

std::uint8_t rel_of(host_word channel) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(channel) -
                                   g_frame.base_channel.load(std::memory_order_relaxed));
}

std::uint32_t start_run(plat::reg_key key, host_word channel) {
  g_frame.base_channel.store(static_cast<std::uint8_t>(channel), std::memory_order_relaxed);
  // A run still going (op_init again without op_exit) is stopped first, so
  // that nothing stays open and nothing is closed twice; only then are the
  // new settings loaded.
  run_stop();
  driver.close_run();
  run_renew_stop_event();
  run.started = true;
  run.generation.fetch_add(1, std::memory_order_release);
  const std::uint32_t result = driver.start_run(key);
  // Last: a call sees the new run only once everything is in place.
  run.gate.open();
  return result;
}

void stop_run(plat::reg_key key) {
  run_stop();
  driver.close_run();
  // Without an op_init since load the values in memory are not the user's.
  if (run.started) driver.save(key);
  run_drop_stop_event();
}

host_frame* receive() {
  // Every call starts with an empty frame, one answered null included.
  rx_frame.length = 0;
  {
    gate_pass pass(run.gate);
    if (pass) return driver.receive();
  }
  // The pause comes after the call has left the gate, so that op_exit does
  // not wait for it.
  if (driver.refused_receive_pause_ms != 0) plat::sleep(driver.refused_receive_pause_ms);
  return nullptr;
}

bool send() {
  gate_pass pass(run.gate);
  return pass && driver.send();
}

}  // namespace

void drv_reset_loaded() {
  run_reset_loaded();
  driver.reset_loaded();
  debug_code.store(0);
}

extern "C" host_word flexnet_driver(host_word code, host_word channel, host_word p1, host_word p2) {
  // The host's codes and channels are 32-bit values; natively the upper half
  // of a word carries nothing.
  const std::uint32_t c = static_cast<std::uint32_t>(code);
  const std::uint8_t rel = rel_of(channel);
  switch (c) {
    case CODE_INTERFACE:
      return 1;
    case CODE_IDENT:
      return ptr_answer(driver.ident());
    case CODE_VERSION:
      return ptr_answer(driver.version());
    case CODE_CONFIG_DIALOG:
      return static_cast<host_word>(driver.config_dialog(reinterpret_cast<plat::window>(p1)));
    case CODE_CHANNEL_LABEL:
      return ptr_answer(driver.channel_label(rel));
    case CODE_INIT: {
      plat::lock_guard lifecycle(lifecycle_lock);
      return start_run(reinterpret_cast<plat::reg_key>(p2), channel);
    }
    case CODE_CHANNEL_COUNT:
      return 1;
    case CODE_EXIT: {
      plat::lock_guard lifecycle(lifecycle_lock);
      stop_run(reinterpret_cast<plat::reg_key>(p1));
      return 0;
    }
    case CODE_CHANNEL_READY:
      return rel == 0 && driver.channel_ready() ? 1 : 0;
    case CODE_SET_CHANNEL_WORD:
      if (rel != 0) return 0;
      g_frame.channel_word = static_cast<std::uint16_t>(p2);
      return driver.channel_ready() ? 1 : 0;
    case CODE_STATISTICS:
      if (rel != 0) return 0;
      if ((p1 & 0xFF) != 0) stats_clear(STATS_CLEARED_BYTES);
      return ptr_answer(stats_record());
    case CODE_CHANNEL_STATE:
      return rel == 0 ? driver.channel_state() : std::uint8_t{STATE_WRONG_CHANNEL};
    case CODE_SPEED_CODE:
      return rel == 0 ? driver.speed_code() : 0;
    case CODE_RECEIVE: {
      const receive_claim claim;
      if (!claim) return 0;
      host_frame* f = receive();
      if (f == nullptr) return 0;
      f->channel = static_cast<std::uint8_t>(f->channel +
                                             g_frame.base_channel.load(std::memory_order_relaxed));
      return ptr_answer(f);
    }
    case CODE_TX_BUFFER: {
      g_frame.pending_tx_channel.store(rel, std::memory_order_relaxed);
      host_frame* f = rel == 0 ? driver.tx_buffer() : nullptr;
      g_frame.pending_tx_frame.store(f, std::memory_order_relaxed);
      return ptr_answer(f);
    }
    case CODE_SEND:
      if (host_frame* f = g_frame.pending_tx_frame.load(std::memory_order_relaxed))
        f->channel = g_frame.pending_tx_channel.load(std::memory_order_relaxed);
      // A length beyond the record would make the encoder read past it; such
      // a frame is declined whole rather than cut. A negative one is no
      // frame the host meant either.
      if (tx_frame.length > HOST_FRAME_DATA || tx_frame.length < 0) return 0;
      return send() ? 1 : 0;
    case CODE_GET_TXDELAY:
      return driver.get_txdelay(rel);
    case CODE_GET_CHANNEL_WORD:
      return g_frame.channel_word;
    case CODE_BITRATE:
      return driver.bitrate(rel);
    case CODE_SET_TXDELAY:
      driver.set_txdelay(rel, static_cast<std::uint8_t>(p1));
      return 0;
    default:  // 0, 14, 15 and everything above 22
      return 0;
  }
}
