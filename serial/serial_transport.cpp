// The serial port transport and the driver lifecycle: probing, opening with
// the line reset, polled receiving of every waiting byte into the KISS
// decoder, overlapped sending, channel state, and the orderly stop.
//
// Who touches what. R = the host's receive thread in op_receive; S = a host
// thread in op_send; Q = a host thread in op_tx_buffer or op_channel_state;
// L = op_init or op_exit (the dispatcher's run, frame/run.h), one at a time
// under lifecycle_lock. Orders: acq/rel = release store, acquire load;
// relaxed = a snapshot that publishes nothing else; seq_cst only in the gate.
//
// field             writer                   readers  what orders them
// ----------------  -----------------------  -------  ----------------------------------------
// transport (all),  L, rebuilt at op_init    R S Q    the gate: L works while it is closed and
//   events, ovs       with the gate closed            empty; every call passes enter() first
// port_handle       R (open; close when the  R S Q    acq/rel; before closing a port that has
//                     port has gone), L               gone, R closes port_users and waits until
//                                                     no S or Q is in (L: the gate is empty)
// tx_idle           S: exchange 1->0, then   S Q      acq/rel; the S that took it owns write_ov,
//   (the tx slot)     store 1                         tx (the encoder) and the write's end
//                                                     until it stores 1; Q only reads it
// write_ov, tx      the slot's owner; R or   owner    the slot; R and L only with port_users or
//                     L when closing          only     the gate drained, after closing the handle
// write_event       the system (reset as a   S Q R L  a wait with time-out 0 reads a manual-reset
//   (manual reset)    write starts, set as it          event without consuming it: set = no
//                     ends); S after a write           write running
//                     that failed at once
// read_ov, stage,   R                        R        one thread
//   rx.decoder
// rx.shared         R (in frame), S (reset   R S      read-modify-write of one word: neither
//                     request)                        loses the other's bit; relaxed
// staged_count      R                        Q        relaxed snapshot
// discard_request   S raises, R takes        R Q      acq/rel: S purges the port first; R takes
//                                                     it before it feeds its next byte
// in_queue,         whoever queried the      Q        relaxed snapshots
//   out_queue         port last
// rx_queue_peak     R                        L        relaxed; L reads it with the gate empty
// txdelay_pending   L, op_set_txdelay raise; S        acq/rel
//                     S clears
// stop request,     L (frame/run.h)          all      call_gate: seq_cst count and flag; the
//   stop event                                        last call out wakes L
#include <cstdio>
#include <initializer_list>

#include "frame/error_latch.h"
#include "frame/kiss.h"
#include "frame/locations.h"
#include "frame/rebuild.h"
#include "frame/run.h"
#include "serial/model_profile.h"
#include "serial/serial_driver.h"

std::uint16_t port_table[PORT_COUNT];

namespace {

constexpr std::uint32_t LINE_RESET_MS = 1000;
constexpr std::uint32_t QUEUE_BYTES = 4096;
constexpr std::uint32_t PURGE_ALL =
    plat::PURGE_TXABORT | plat::PURGE_RXABORT | plat::PURGE_TXCLEAR | plat::PURGE_RXCLEAR;
constexpr std::uint32_t PURGE_INPUT = plat::PURGE_RXABORT | plat::PURGE_RXCLEAR;
// Flag-word bits taken over from the port as read: fBinary, fOutxCtsFlow,
// fTXContinueOnXoff and the reserved upper bits.
constexpr std::uint32_t DCB_KEPT_BITS =
    plat::DCB_BINARY | plat::DCB_OUTX_CTS_FLOW | plat::DCB_TX_CONTINUE_ON_XOFF | 0xFFFF8000u;
// A read of bytes that were counted waiting completes at once (Wine: within
// microseconds). Only bytes purged away in between by op_send leave it
// waiting for the modem's next ones; after this long it is cancelled.
constexpr std::uint32_t READ_PATIENCE_MS = 100;
// Poll steps in a row whose status query or read failed before the port is
// taken for gone (an unplugged adapter): it is closed and reopened later.
constexpr int POLL_FAILURE_LIMIT = 3;

struct transport_state {
  std::atomic<plat::handle> port_handle{plat::INVALID_HANDLE};
  // The senders' and askers' way to the port handle: the receive thread
  // closes it before closing a port that has gone away.
  call_gate port_users;
  std::atomic<std::uint8_t> tx_idle{0};
  // The latest queue counts; a caller whose own query fails goes by these.
  std::atomic<std::uint32_t> in_queue{0};
  std::atomic<std::uint32_t> out_queue{0};
  // Reads (receive thread) and writes (sender) run at the same time, so each
  // direction has its own record and event.
  plat::handle read_event = nullptr;
  plat::handle write_event = nullptr;
  plat::overlapped read_ov{};
  plat::overlapped write_ov{};
  // What one read took from the input queue, decoded from pos on; what is
  // left after a completed frame waits here for the next call.
  std::uint8_t stage[QUEUE_BYTES] = {};
  std::uint32_t stage_pos = 0;
  std::uint32_t stage_len = 0;
  std::atomic<std::uint32_t> staged_count{0};
  std::atomic<bool> discard_request{false};
  kiss_receiver rx;
  // The transmit slot's owner encodes here; the write reads it until it ends.
  kiss_encoder tx;
  // The last op_receive returned a frame with bytes still to decode.
  bool more_waiting = false;
  // The last status query counted more waiting than the stage takes.
  bool left_in_port = false;
  int poll_failures = 0;
  // Largest input-queue count seen since op_init, saved as "RxBuffer".
  std::atomic<std::uint32_t> rx_queue_peak{0};
};
transport_state transport;

bool is_port(plat::handle h) { return h != plat::INVALID_HANDLE && h != nullptr; }

bool query_status(plat::handle h, std::uint32_t location, plat::comm_stat* stat) {
  std::uint32_t errors = 0;
  if (!plat::clear_comm_error(h, &errors, stat)) {
    record_error(location, plat::get_last_error());
    return false;
  }
  transport.in_queue.store(stat->in_queue, std::memory_order_relaxed);
  transport.out_queue.store(stat->out_queue, std::memory_order_relaxed);
  return true;
}

// True while the last overlapped write is still running; the output count
// alone does not tell (Wine reports 0 while a write pends). Only looks at the
// write's manual-reset event, so any thread may ask.
bool write_running() {
  return plat::wait_for_single_object(transport.write_event, 0) == plat::WAIT_TIMEOUT;
}

// Closing thread only, with no sender inside and the port handle closed: a
// write still running then (PURGE_TXABORT failed) ends with the handle, and
// its record and buffer are free for the next run only once it has.
void await_write_end() {
  if (write_running()) plat::wait_for_single_object(transport.write_event, plat::INFINITE);
}

void publish_staged() {
  transport.staged_count.store(transport.stage_len - transport.stage_pos,
                               std::memory_order_relaxed);
}

void drop_staged() {
  transport.stage_pos = transport.stage_len = 0;
  publish_staged();
}

// Reads count waiting bytes into the (empty) stage in one call; false when
// the read failed. Fewer bytes than counted are latched and decoded.
bool read_waiting(plat::handle h, std::uint32_t count) {
  std::uint32_t done = 0;
  bool ok = plat::read_file(h, transport.stage, count, &done, &transport.read_ov);
  if (!ok && plat::get_last_error() == plat::ERR_IO_PENDING) {
    bool completed = false;
    for (std::uint32_t waited = 0; waited < READ_PATIENCE_MS; waited += STEP_MS) {
      completed =
          plat::wait_for_single_object(transport.read_event, STEP_MS) == plat::WAIT_OBJECT_0;
      if (completed || stopping()) break;
    }
    // Cancelled or not, the read is collected: until it is over it may still
    // write into the stage and the record. Issued on this thread, so CancelIo
    // reaches it.
    if (!completed) plat::cancel_io(h);
    ok = plat::get_overlapped_result(h, &transport.read_ov, &done, true);
  }
  if (!ok) {
    record_error(serial_loc::POLL_READ, plat::get_last_error());
  } else if (done < count) {
    // Fewer than were counted waiting: purged in between. No call failed.
    record_error(serial_loc::POLL_READ, plat::ERR_SUCCESS);
  }
  transport.stage_pos = 0;
  transport.stage_len = ok && done <= count ? done : 0;
  publish_staged();
  return ok;
}

// Feeds staged bytes until a frame completes or the stage is empty. A
// discard request (op_send purged the input) drops what is staged first.
bool decode_staged() {
  const std::uint32_t variant = settings.kiss_variant.load(std::memory_order_relaxed);
  bool frame = false;
  for (;;) {
    if (transport.discard_request.load(std::memory_order_relaxed) &&
        transport.discard_request.exchange(false, std::memory_order_acquire)) {
      kiss_receiver_reset(transport.rx);
      transport.stage_pos = transport.stage_len;
    }
    if (frame || transport.stage_pos == transport.stage_len) break;
    frame = kiss_receiver_feed(transport.rx, transport.stage[transport.stage_pos++], variant);
  }
  publish_staged();
  return frame;
}

// One more step whose status query or read failed.
poll_result poll_failed() {
  return ++transport.poll_failures >= POLL_FAILURE_LIMIT ? poll_result::port_lost
                                                         : poll_result::nothing;
}

void close_events() {
  for (plat::handle* e : {&transport.read_event, &transport.write_event}) {
    if (*e != nullptr) plat::close_handle(*e);
    *e = nullptr;
  }
}

// The port has gone away under the receive thread: it is closed once no
// sender or asker uses it, and the driver is back in Ready.
void drop_lost_port() {
  transport.port_users.close();
  port_close();
  transport.port_users.open();
}

}  // namespace

host_frame* op_receive() {
  if (!is_port(transport.port_handle.load(std::memory_order_acquire))) {
    if (!port_open()) {
      // The host calls again at once: give each try a poll step.
      receive_pause_outside_gate();
      return nullptr;
    }
    kiss_receiver_reset(transport.rx);
    drop_staged();
    transport.discard_request.store(false, std::memory_order_relaxed);
    transport.more_waiting = false;
    transport.poll_failures = 0;
  }
  rx_frame.length = 0;
  // Bytes left after the last frame are decoded without waiting a step.
  bool wait = !transport.more_waiting;
  transport.more_waiting = false;
  for (;;) {
    // A stop need not wait for the pause: this thread is outside the gate
    // then, and touches nothing once it is back.
    if (wait && !receive_pause_outside_gate()) return nullptr;
    wait = true;
    if (stopping()) return nullptr;
    const poll_result polled = port_poll();
    if (polled == poll_result::port_lost) {
      drop_lost_port();
      return nullptr;
    }
    if (polled == poll_result::frame) break;
  }
  transport.more_waiting = transport.stage_pos < transport.stage_len || transport.left_in_port;
  return finish_rx_frame();
}

namespace {

host_frame* free_tx_buffer() {
  gate_pass user(transport.port_users);
  const plat::handle h = transport.port_handle.load(std::memory_order_acquire);
  if (!user || transport.tx_idle.load(std::memory_order_acquire) == 0 || !is_port(h))
    return nullptr;
  plat::comm_stat stat{};
  query_status(h, serial_loc::TX_BUFFER_STATUS, &stat);
  if (transport.out_queue.load(std::memory_order_relaxed) != 0) return nullptr;
  if (write_running()) return nullptr;
  return &tx_frame;
}

// Runs with the transmit slot held.
bool send_owned(plat::handle h) {
  // The previous transmission still owns the buffer and the record.
  if (write_running()) return false;
  kiss_encoder_reset(transport.tx);
  // The receiver rests in START after every frame; whatever it has not read
  // yet, in the port or staged, belongs to the exchange before this
  // transmission. The staged bytes are the receive thread's: it drops them.
  if (!kiss_receiver_hunting(transport.rx)) {
    if (!plat::purge_comm(h, PURGE_INPUT))
      record_error(serial_loc::SEND_PURGE_INPUT, plat::get_last_error());
    kiss_receiver_request_reset(transport.rx);
    transport.discard_request.store(true, std::memory_order_release);
  }
  const std::uint8_t t = tx_frame.txdelay;
  if (txdelay_resend_due(t, settings.txdelay.load(std::memory_order_relaxed),
                         txdelay_pending.load(std::memory_order_acquire))) {
    txdelay_pending.store(false, std::memory_order_relaxed);
    kiss_put_txdelay(transport.tx, txdelay_param(t));
    settings.txdelay.store(t, std::memory_order_relaxed);
  }
  kiss_put_data_frame(transport.tx, settings.kiss_variant.load(std::memory_order_relaxed),
                      tx_frame);
  if (stopping()) return false;  // nothing goes out once the stop is raised
  // Not waited for: the output count and the write's event tell when the
  // line is free again.
  std::uint32_t done = 0;
  if (plat::write_file(h, transport.tx.buffer, transport.tx.count, &done, &transport.write_ov) ||
      plat::get_last_error() == plat::ERR_IO_PENDING)
    return true;
  record_error(serial_loc::SEND_WRITE, plat::get_last_error());
  // Nothing runs: say so to whoever asks whether the line is busy.
  plat::set_event(transport.write_event);
  return false;
}

}  // namespace

bool op_send() {
  gate_pass user(transport.port_users);
  const plat::handle h = transport.port_handle.load(std::memory_order_acquire);
  if (!user || !is_port(h)) return false;
  // The slot: only the thread that takes it goes on.
  if (transport.tx_idle.exchange(0, std::memory_order_acquire) == 0) return false;
  const bool sent = send_owned(h);
  transport.tx_idle.store(1, std::memory_order_release);
  return sent;
}

namespace {

std::uint8_t state_bits() {
  gate_pass user(transport.port_users);
  const plat::handle h = transport.port_handle.load(std::memory_order_acquire);
  if (!user || !is_port(h)) return 0;
  plat::comm_stat stat{};
  query_status(h, serial_loc::STATE_STATUS, &stat);
  // Busy whenever op_tx_buffer would answer null.
  if (transport.out_queue.load(std::memory_order_relaxed) != 0 ||
      transport.tx_idle.load(std::memory_order_acquire) == 0 || write_running())
    return STATE_TX_BUSY;
  std::uint8_t bits = 0;
  const bool staged = transport.staged_count.load(std::memory_order_relaxed) != 0 &&
                      !transport.discard_request.load(std::memory_order_relaxed);
  if (transport.in_queue.load(std::memory_order_relaxed) != 0 || staged) bits |= STATE_RX_PENDING;
  std::uint32_t modem = 0;
  if (!plat::get_comm_modem_status(h, &modem)) {
    // Unknown is not busy: a line without modem-status support (a
    // pseudo-terminal under Wine) would otherwise block every transmission.
    record_error(serial_loc::STATE_MODEM_STATUS, plat::get_last_error());
  } else if ((modem & plat::MS_CTS_ON) == 0) {
    bits |= STATE_DCD;  // the modem drops CTS while the radio channel is busy
  }
  return bits;
}

}  // namespace

void probe_ports() {
  for (int n = 1; n <= PORT_COUNT; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "COM%d", n);
    const plat::handle h =
        plat::create_file(name, 0, 0, plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL);
    if (h == plat::INVALID_HANDLE) continue;
    port_table[n - 1] = static_cast<std::uint16_t>(n);
    plat::close_handle(h);
  }
}

bool port_open() {
  char name[16];
  std::snprintf(name, sizeof name, "COM%u", settings.port.load(std::memory_order_relaxed));
  const plat::handle h =
      plat::create_file(name, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::OPEN_EXISTING,
                        plat::FILE_FLAG_OVERLAPPED | plat::FILE_ATTRIBUTE_NORMAL);
  if (h == plat::INVALID_HANDLE) {
    record_error(serial_loc::OPEN_CREATE_FILE, plat::get_last_error());
    return false;
  }
  // The handle is published only once the line is set up and purged: a frame
  // sent before then would go out at the wrong speed or be thrown away by the
  // purge, yet be reported as sent.

  // From here on every failure is noted and the port used as it is, unless
  // it is no port at all.
  plat::comm_dcb dcb{};
  dcb.length = sizeof dcb;
  if (!plat::get_comm_state(h, &dcb)) {
    record_error(serial_loc::OPEN_GET_STATE, plat::get_last_error());
    // Neither line settings nor queue counts: a name whose device has gone
    // (Wine still opens "COMn" then). The open fails; the next call tries.
    plat::comm_stat stat{};
    std::uint32_t errors = 0;
    if (!plat::clear_comm_error(h, &errors, &stat)) {
      plat::close_handle(h);
      return false;
    }
  }
  dcb.baud_rate = settings.baudrate.load(std::memory_order_relaxed);
  // DTR and RTS control DISABLE: the lines follow only the explicit commands.
  dcb.flags = (dcb.flags & DCB_KEPT_BITS) | plat::DCB_BINARY | plat::DCB_OUTX_CTS_FLOW;
  dcb.byte_size = 8;
  dcb.parity = plat::NOPARITY;
  dcb.stop_bits = plat::ONESTOPBIT;
  if (!plat::set_comm_state(h, &dcb))
    record_error(serial_loc::OPEN_SET_STATE, plat::get_last_error());
  // All zero: a read returns what is waiting; a write is never timed out.
  const plat::comm_timeouts timeouts{};
  if (!plat::set_comm_timeouts(h, &timeouts))
    record_error(serial_loc::OPEN_SET_TIMEOUTS, plat::get_last_error());
  if (!plat::escape_comm_function(h, plat::CLRRTS))
    record_error(serial_loc::OPEN_CLEAR_RTS, plat::get_last_error());
  if (!plat::escape_comm_function(h, plat::CLRDTR))
    record_error(serial_loc::OPEN_CLEAR_DTR, plat::get_last_error());
  if (!plat::setup_comm(h, QUEUE_BYTES, QUEUE_BYTES))
    record_error(serial_loc::OPEN_SETUP_COMM, plat::get_last_error());
  if (!plat::purge_comm(h, PURGE_ALL)) record_error(serial_loc::OPEN_PURGE, plat::get_last_error());
  transport.port_handle.store(h, std::memory_order_release);
  // The modem's line reset: both lines down for a second, then DTR, then
  // RTS. op_exit cuts it short; the stop then closes the port.
  const std::uint32_t w = plat::wait_for_single_object(run_stop_event(), LINE_RESET_MS);
  if (w == plat::WAIT_OBJECT_0) return true;
  if (w == plat::WAIT_FAILED) plat::sleep(LINE_RESET_MS);
  if (!plat::escape_comm_function(h, plat::SETDTR))
    record_error(serial_loc::OPEN_SET_DTR, plat::get_last_error());
  if (!plat::escape_comm_function(h, plat::SETRTS))
    record_error(serial_loc::OPEN_SET_RTS, plat::get_last_error());
  return true;
}

void port_close() {
  // Where a test holds a closer: the senders must be kept out by then.
  plat::pause_point("serial::port_close");
  // Taken, not read: of two closers only one gets the handle.
  const plat::handle h =
      transport.port_handle.exchange(plat::INVALID_HANDLE, std::memory_order_acq_rel);
  if (!is_port(h)) return;
  if (!plat::escape_comm_function(h, plat::CLRRTS))
    record_error(serial_loc::CLOSE_CLEAR_RTS, plat::get_last_error());
  if (!plat::escape_comm_function(h, plat::CLRDTR))
    record_error(serial_loc::CLOSE_CLEAR_DTR, plat::get_last_error());
  if (!plat::purge_comm(h, PURGE_ALL))
    record_error(serial_loc::CLOSE_PURGE, plat::get_last_error());
  plat::close_handle(h);
  await_write_end();
}

poll_result port_poll() {
  const plat::handle h = transport.port_handle.load(std::memory_order_acquire);
  for (;;) {
    // A stream that never completes a frame must not hide the stop request.
    if (stopping()) return poll_result::nothing;
    // Bytes staged by an earlier read come first, as they came first.
    if (decode_staged()) return poll_result::frame;
    plat::comm_stat stat{};
    // Without fresh counts the poll ends for this step rather than read on
    // stale ones; steps that keep failing mean the port has gone.
    if (!query_status(h, serial_loc::POLL_STATUS, &stat)) return poll_failed();
    if (stat.in_queue == 0) {
      transport.poll_failures = 0;
      return poll_result::nothing;
    }
    if (stat.in_queue > transport.rx_queue_peak.load(std::memory_order_relaxed))
      transport.rx_queue_peak.store(stat.in_queue, std::memory_order_relaxed);
    const std::uint32_t count = stat.in_queue < QUEUE_BYTES ? stat.in_queue : QUEUE_BYTES;
    transport.left_in_port = stat.in_queue > count;
    if (!read_waiting(h, count)) return poll_failed();
    transport.poll_failures = 0;
  }
}

void serial_close_run() {
  port_close();
  close_events();
}

std::uint32_t serial_start_run(plat::reg_key key) {
  load_serial_settings(key);
  stats_clear(sizeof(driver_stats));
  debug_code.store(0, std::memory_order_relaxed);
  txdelay_pending.store(
      true, std::memory_order_release);  // the first transmission tells the modem its TX delay
  // The last run's port is closed and its events too: nothing of it is kept.
  rebuild(transport);
  for (std::uint16_t& entry : port_table) entry = 0;
  probe_ports();

  transport.tx_idle.store(1, std::memory_order_release);
  transport.read_event = plat::create_event(false, false);
  // Manual-reset and set while no write runs: anyone may look at it.
  transport.write_event = plat::create_event(true, true);
  transport.read_ov.event = transport.read_event;
  transport.write_ov.event = transport.write_event;
  return 1;
}

std::uint32_t serial_rx_queue_peak() {
  return transport.rx_queue_peak.load(std::memory_order_relaxed);
}

host_frame* op_tx_buffer() {
  gate_pass pass(run.gate);
  return pass ? free_tx_buffer() : nullptr;
}

std::uint8_t op_channel_state() {
  gate_pass pass(run.gate);
  return pass ? state_bits() : 0;
}

void serial_transport_reset_loaded() {
  rebuild(transport);
  for (std::uint16_t& entry : port_table) entry = 0;
}
