// Nubix host operations: start and stop, reconnection on demand, receiving
// from the ring, sending in 9-byte reports, channel state.
#include <cstdlib>

#include "frame/driver_ops.h"
#include "frame/error_latch.h"
#include "frame/kiss.h"
#include "frame/locations.h"
#include "frame/rebuild.h"
#include "frame/run.h"
#include "usb/nubix.h"

lifecycle_state life;

namespace {

// Opens a new connection for the path whose own handle is not open. Another
// path may have done so while this one waited for the lock; that connection
// is then used as it is. On failure *error is the error number of the step
// that failed, 0 when none applies.
bool reconnect(const device_handle& own, std::uint32_t* error) {
  plat::lock_guard connection(connection_lock);
  *error = 0;
  if (own.is_open()) return true;
  close_device();
  plat::sleep(STEP_MS);
  // A sender sees the write handle open as soon as discovery has it, before
  // its event exists and before the modem has its mode: it waits here until
  // the connection is whole.
  plat::lock_guard writing(write_lock);
  if (!discover_device(error)) return false;
  send_mode_report();
  // On either path's thread: the receive thread carries it out.
  kiss_receiver_request_reset(life.rx);
  return true;
}

}  // namespace

host_frame* op_receive() {
  rx_frame.length = 0;
  for (;;) {
    // The reader wakes this thread with every report of data and when it
    // ends, and the stop wakes it too: while a reader runs, nothing else
    // gives this thread work, so it sleeps on until woken. Without one it
    // looks again after a step. Bytes left behind the last frame were woken
    // for already: they are decoded at once.
    if (rx_ring_fill() == 0)
      receive_pause(dev.read_handle.is_open() ? READER_WAKE_BOUND_MS : STEP_MS);
    if (stopping()) return nullptr;
    if (!dev.read_handle.is_open()) {
      std::uint32_t error = 0;
      if (!reconnect(dev.read_handle, &error)) {
        record_error(nubix_loc::RECEIVE_RECONNECT, error);
        return nullptr;
      }
      rx_frame.length = 0;
    }
    std::uint8_t b = 0;
    while (rx_ring_take(&b)) {
      if (kiss_receiver_feed(life.rx, b, KISS_RMNC)) break;
    }
    if (rx_frame.length != 0) return finish_rx_frame();
  }
}

namespace {

// One 9-byte output report, bounded in time. A write the modem has not taken
// within WRITE_TIMEOUT_MS is cancelled by this thread (the only cancel that
// every Windows has) and collected before its record goes; it then counts as
// failed. A failed write gives the write handle up.
bool write_report(plat::handle h, const std::uint8_t* report, std::uint32_t location) {
  plat::overlapped ov{};
  ov.event = dev.write_event;
  std::uint32_t written = 0;
  if (plat::write_file(h, report, HID_REPORT_SIZE, &written, &ov)) return true;
  if (plat::get_last_error() == plat::ERR_IO_PENDING) {
    const std::uint32_t waited = plat::wait_for_single_object(ov.event, WRITE_TIMEOUT_MS);
    if (waited == plat::WAIT_OBJECT_0) {
      if (plat::get_overlapped_result(h, &ov, &written, true)) return true;
      record_error(location, plat::get_last_error());
    } else {
      const std::uint32_t error =
          waited == plat::WAIT_TIMEOUT ? plat::ERR_TIMEOUT : plat::get_last_error();
      plat::cancel_io(h);
      // Finished after all, just before the cancel: the report is out.
      if (plat::get_overlapped_result(h, &ov, &written, true)) return true;
      record_error(location, error);
    }
  } else {
    record_error(location, plat::get_last_error());
  }
  dev.write_handle.mark_lost();
  return false;
}

// Cuts the encoded bytes from at on into an output report: report number 0,
// then up to eight bytes, the rest filled with FEND.
void fill_report(std::uint32_t at, std::uint8_t report[HID_REPORT_SIZE]) {
  report[0] = 0;
  for (std::uint32_t i = 1; i < HID_REPORT_SIZE; ++i) {
    const std::uint32_t k = at + i - 1;
    report[i] = k < life.tx.count ? life.tx.buffer[k] : std::uint8_t{FEND};
  }
}

bool write_frame(plat::handle h) {
  const std::uint8_t t = tx_frame.txdelay;
  std::uint8_t report[HID_REPORT_SIZE];
  if (txdelay_resend_due(t, life.last_txdelay.load(std::memory_order_relaxed),
                         life.txdelay_pending.load(std::memory_order_acquire) != 0)) {
    // The TXDELAY parameter frame in a report of its own.
    kiss_encoder_reset(life.tx);
    kiss_put_txdelay(life.tx, t);
    fill_report(0, report);
    if (!write_report(h, report, nubix_loc::SEND_TXDELAY_REPORT)) return false;
    life.txdelay_pending.store(0, std::memory_order_release);
    life.last_txdelay.store(t, std::memory_order_relaxed);
  }
  kiss_encoder_reset(life.tx);
  kiss_put_data_frame(life.tx, KISS_RMNC, tx_frame);
  for (std::uint32_t at = 0; at < life.tx.count; at += HID_REPORT_SIZE - 1) {
    fill_report(at, report);
    if (!write_report(h, report, nubix_loc::SEND_DATA_REPORT)) return false;
  }
  return true;
}

}  // namespace

bool op_send() {
  if (!dev.write_handle.is_open()) {
    std::uint32_t error = 0;
    if (!reconnect(dev.write_handle, &error)) {
      record_error(nubix_loc::SEND_RECONNECT, error);
      return false;
    }
  } else if (life.tx_idle.load(std::memory_order_acquire) == 0) {
    return false;
  }
  if (stopping()) return false;
  if (!kiss_receiver_hunting(life.rx)) kiss_receiver_request_reset(life.rx);
  // Two host threads may both have found the transmitter idle; the one that
  // takes tx_idle owns the encoder's buffer and the writes.
  std::uint8_t idle = 1;
  if (!life.tx_idle.compare_exchange_strong(idle, 0, std::memory_order_acq_rel)) return false;
  bool sent = false;
  {
    plat::lock_guard writing(write_lock);
    // A reconnection on the receive thread may have closed the handle since
    // it was tested; it is not written then.
    if (dev.write_handle.is_open())
      sent = write_frame(dev.write_handle.value.load(std::memory_order_relaxed));
  }
  life.tx_idle.store(1, std::memory_order_release);
  return sent;
}

void nubix_close_run() {
  plat::lock_guard connection(connection_lock);
  close_device();
  unbind_hid();
}

std::uint32_t nubix_start_run(plat::reg_key key) {
  load_usb_settings(key);
  // Field by field, not rebuilt: op_tx_buffer and op_channel_state read
  // tx_idle, device_flags and the ring outside the gate, at any moment.
  // The connection's handles and events are closed and invalid already.
  {
    plat::lock_guard connection(connection_lock);
    life.last_txdelay.store(0, std::memory_order_relaxed);
    life.tx_idle.store(1, std::memory_order_release);
    life.txdelay_pending.store(1, std::memory_order_release);
    dev.device_flags.store(0, std::memory_order_relaxed);
    dev.device_version.store(0, std::memory_order_relaxed);
    dev.rx_ring_peak.store(0, std::memory_order_relaxed);
    rx_ring_clear();
    debug_code.store(0, std::memory_order_relaxed);
  }
  // No call can reach the device while the gate is closed, so the binding
  // needs no connection lock, and the message box of a failed load is shown
  // without one: a host that re-enters from the box's message loop finds
  // nothing of the connection held.
  const bool bound = bind_hid();
  save_usb_settings(key);
  return bound ? 1 : 0;
}

// Outside the gate, unlike serial's: the answer is tx_idle's alone, whatever
// the state of the run or the connection.
host_frame* op_tx_buffer() {
  return life.tx_idle.load(std::memory_order_acquire) != 0 ? &tx_frame : nullptr;
}

bool op_channel_ready() { return dev.hid_bound.load(std::memory_order_acquire); }

// Outside the gate too: it only looks at atomics.
std::uint8_t op_channel_state() {
  if (!dev.control_handle.is_open()) return 0;
  const std::uint8_t flags = dev.device_flags.load(std::memory_order_relaxed);
  std::uint8_t state = 0;
  if (life.tx_idle.load(std::memory_order_acquire) == 0 || (flags & DEVICE_TX_BUSY) != 0)
    state |= STATE_TX_BUSY;
  if ((flags & DEVICE_DCD) != 0) state |= STATE_DCD;
  if (rx_ring_fill() != 0) state |= STATE_RX_PENDING;
  return state;
}

// ---- behind flexnet_driver ------------------------------------------------------------

namespace {

void reset_loaded() {
  rebuild(usb_settings);
  hid = hid_binding{};
  rebuild(dev);
  rebuild(life);
  detail_alloc = std::malloc;
}

}  // namespace

const driver_ops driver = {
    [] { return "Nubix"; },
    [] { return "0.4a"; },
    op_config_dialog,
    op_channel_label,
    nubix_close_run,
    nubix_start_run,
    save_usb_settings,
    op_channel_ready,
    op_speed_code,
    op_channel_state,
    op_receive,
    STEP_MS,
    op_tx_buffer,
    op_send,
    op_get_txdelay,
    op_bitrate,
    op_set_txdelay,
    reset_loaded,
};
