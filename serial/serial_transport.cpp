// The serial port transport and the driver lifecycle: probing, opening with
// the line reset, polled one-byte receiving into the KISS decoder, overlapped
// sending, channel state, and the orderly stop.
#include <cstdio>

#include "frame/call_gate.h"
#include "frame/error_latch.h"
#include "frame/kiss.h"
#include "frame/locations.h"
#include "serial/model_profile.h"
#include "serial/serial_driver.h"

std::atomic<std::uint32_t> rx_queue_peak{0};
std::uint16_t port_table[PORT_COUNT];

namespace {

constexpr std::uint32_t POLL_STEP_MS = 10;
constexpr std::uint32_t LINE_RESET_MS = 1000;
constexpr std::uint32_t QUEUE_BYTES = 4096;
constexpr std::uint32_t PURGE_ALL =
    plat::PURGE_TXABORT | plat::PURGE_RXABORT | plat::PURGE_TXCLEAR | plat::PURGE_RXCLEAR;
constexpr std::uint32_t PURGE_INPUT = plat::PURGE_RXABORT | plat::PURGE_RXCLEAR;
// Flag-word bits taken over from the port as read: fBinary, fOutxCtsFlow,
// fTXContinueOnXoff and the reserved upper bits.
constexpr std::uint32_t DCB_KEPT_BITS =
    plat::DCB_BINARY | plat::DCB_OUTX_CTS_FLOW | plat::DCB_TX_CONTINUE_ON_XOFF | 0xFFFF8000u;
// A read of a byte that was counted waiting completes at once (Wine: within
// microseconds). Only a byte purged away in between by op_send leaves it
// waiting for the modem's next byte; after this long it is cancelled.
constexpr std::uint32_t READ_PATIENCE_MS = 100;

struct transport_state {
  std::atomic<plat::handle> port_handle{plat::INVALID_HANDLE};
  // Holds the stop request; only a thread that has closed it and seen every
  // call leave closes the port.
  call_gate gate;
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
  std::uint8_t rx_byte = 0;  // target of the one-byte reads
  // Set and cleared by the sender only: the last write may still be running,
  // and while it runs it owns write_ov and kiss_tx_buffer.
  std::atomic<bool> write_started{false};
  plat::comm_dcb line_settings{};
  plat::comm_timeouts timeouts{};
};
transport_state transport;

bool is_port(plat::handle h) { return h != plat::INVALID_HANDLE && h != nullptr; }

bool stopping() { return transport.gate.closed(); }

bool query_status(plat::handle h, std::uint32_t location, plat::comm_stat* stat) {
  std::uint32_t errors = 0;
  if (!plat::clear_comm_error(h, &errors, stat)) {
    record_error(location);
    return false;
  }
  transport.in_queue.store(stat->in_queue, std::memory_order_relaxed);
  transport.out_queue.store(stat->out_queue, std::memory_order_relaxed);
  return true;
}

// True while the last overlapped write is still running; the output count
// alone does not tell (Wine reports 0 while a write pends). Only asks: any
// thread may call it.
bool write_running(plat::handle h) {
  if (!transport.write_started.load()) return false;
  std::uint32_t done = 0;
  return !plat::get_overlapped_result(h, &transport.write_ov, &done, false) &&
         plat::get_last_error() == plat::ERR_IO_INCOMPLETE;
}

// Sender only: as write_running, and a finished write gives its record back.
bool write_in_flight(plat::handle h) {
  if (write_running(h)) return true;
  transport.write_started.store(false);
  return false;
}

// A write still running when the port closes is cancelled and collected, so
// that its record is free for the next run.
void finish_write(plat::handle h) {
  if (!write_in_flight(h)) return;
  // PURGE_TXABORT has ended it already; it is only collected.
  std::uint32_t done = 0;
  plat::get_overlapped_result(h, &transport.write_ov, &done, true);
  transport.write_started.store(false);
}

bool await_read(plat::handle h, std::uint32_t* done) {
  bool completed = false;
  for (std::uint32_t waited = 0; waited < READ_PATIENCE_MS; waited += POLL_STEP_MS) {
    completed =
        plat::wait_for_single_object(transport.read_event, POLL_STEP_MS) == plat::WAIT_OBJECT_0;
    if (completed || stopping()) break;
  }
  // Cancelled or not, the read is collected: until it is over it may still
  // write into rx_byte and the record.
  // Issued on this thread, so CancelIo reaches it.
  if (!completed) plat::cancel_io(h);
  if (!plat::get_overlapped_result(h, &transport.read_ov, done, true)) {
    record_error(serial_loc::POLL_READ);
    return false;
  }
  return true;
}

bool read_byte(plat::handle h) {
  std::uint32_t done = 0;
  if (!plat::read_file(h, &transport.rx_byte, 1, &done, &transport.read_ov)) {
    if (plat::get_last_error() != plat::ERR_IO_PENDING) {
      record_error(serial_loc::POLL_READ);
      return false;
    }
    if (!await_read(h, &done)) return false;
  }
  if (done != 1) {
    record_error(serial_loc::POLL_READ);
    return false;
  }
  return true;
}

void close_events() {
  if (transport.read_event != nullptr) plat::close_handle(transport.read_event);
  if (transport.write_event != nullptr) plat::close_handle(transport.write_event);
  transport.read_event = nullptr;
  transport.write_event = nullptr;
}

host_frame* receive_frame() {
  if (!is_port(transport.port_handle.load())) {
    if (!port_open()) return nullptr;
    kiss_decoder_reset();
  }
  rx_frame.length = 0;
  for (;;) {
    plat::sleep(POLL_STEP_MS);
    if (stopping()) return nullptr;
    port_poll();
    if (rx_frame.length != 0) break;
  }
  stats_count_rx_frame();
  rx_frame.channel = 0;
  rx_frame.txdelay = 0;
  return &rx_frame;
}

host_frame* free_tx_buffer() {
  const plat::handle h = transport.port_handle.load();
  if (transport.tx_idle.load() == 0 || !is_port(h)) return nullptr;
  plat::comm_stat stat{};
  query_status(h, serial_loc::TX_BUFFER_STATUS, &stat);
  if (transport.out_queue.load(std::memory_order_relaxed) != 0) return nullptr;
  if (write_in_flight(h)) return nullptr;
  return &tx_frame;
}

bool send_frame() {
  const plat::handle h = transport.port_handle.load();
  if (!is_port(h)) return false;
  // The previous transmission still owns the buffer and the record.
  if (write_in_flight(h)) return false;
  if (transport.tx_idle.exchange(0) == 0) return false;

  kiss_encoder_reset();
  // The receiver rests in START after every frame; whatever it has not read
  // yet belongs to the exchange before this transmission.
  if (!kiss_decoder_hunting()) {
    if (!plat::purge_comm(h, PURGE_INPUT)) record_error(serial_loc::SEND_PURGE_INPUT);
    kiss_decoder_reset();
  }
  const std::uint8_t t = tx_frame.txdelay;
  if (t != settings.txdelay.load(std::memory_order_relaxed) || txdelay_pending.load()) {
    txdelay_pending.store(false);
    kiss_put_txdelay(txdelay_param(t));
    settings.txdelay.store(t, std::memory_order_relaxed);
  }
  kiss_put_data_frame(settings.kiss_variant.load(std::memory_order_relaxed), tx_frame);
  if (stopping()) return false;  // tx_idle stays 0: nothing more goes out

  // Not waited for: the output count tells when the line is free again.
  std::uint32_t done = 0;
  if (!plat::write_file(h, kiss_tx_buffer, kiss_tx_count, &done, &transport.write_ov))
    transport.write_started.store(plat::get_last_error() == plat::ERR_IO_PENDING);
  transport.tx_idle.store(1);
  return true;
}

std::uint8_t state_bits() {
  const plat::handle h = transport.port_handle.load();
  if (!is_port(h)) return 0;
  plat::comm_stat stat{};
  query_status(h, serial_loc::STATE_STATUS, &stat);
  // Busy whenever op_tx_buffer would answer null.
  if (transport.out_queue.load(std::memory_order_relaxed) != 0 || transport.tx_idle.load() == 0 ||
      write_running(h))
    return STATE_TX_BUSY;
  std::uint8_t bits = 0;
  if (transport.in_queue.load(std::memory_order_relaxed) != 0) bits |= STATE_RX_PENDING;
  std::uint32_t modem = 0;
  if (!plat::get_comm_modem_status(h, &modem)) {
    // Unknown is not busy: a line without modem-status support (a
    // pseudo-terminal under Wine) would otherwise block every transmission.
    record_error(serial_loc::STATE_MODEM_STATUS);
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
    record_error(serial_loc::OPEN_CREATE_FILE);
    return false;
  }
  // The handle is published only once the line is set up and purged: a frame
  // sent before then would go out at the wrong speed or be thrown away by the
  // purge, yet be reported as sent.

  // From here on every failure is noted and the port used as it is.
  plat::comm_dcb& dcb = transport.line_settings;
  dcb = plat::comm_dcb{};
  dcb.length = sizeof dcb;
  if (!plat::get_comm_state(h, &dcb)) record_error(serial_loc::OPEN_GET_STATE);
  dcb.baud_rate = settings.baudrate.load(std::memory_order_relaxed);
  // DTR and RTS control DISABLE: the lines follow only the explicit commands.
  dcb.flags = (dcb.flags & DCB_KEPT_BITS) | plat::DCB_BINARY | plat::DCB_OUTX_CTS_FLOW;
  dcb.byte_size = 8;
  dcb.parity = plat::NOPARITY;
  dcb.stop_bits = plat::ONESTOPBIT;
  if (!plat::set_comm_state(h, &dcb)) record_error(serial_loc::OPEN_SET_STATE);
  transport.timeouts = plat::comm_timeouts{};
  if (!plat::set_comm_timeouts(h, &transport.timeouts)) record_error(serial_loc::OPEN_SET_TIMEOUTS);
  if (!plat::escape_comm_function(h, plat::CLRRTS)) record_error(serial_loc::OPEN_CLEAR_RTS);
  if (!plat::escape_comm_function(h, plat::CLRDTR)) record_error(serial_loc::OPEN_CLEAR_DTR);
  if (!plat::setup_comm(h, QUEUE_BYTES, QUEUE_BYTES)) record_error(serial_loc::OPEN_SETUP_COMM);
  if (!plat::purge_comm(h, PURGE_ALL)) record_error(serial_loc::OPEN_PURGE);
  transport.port_handle.store(h);
  // The modem's line reset: both lines down for a second, then DTR, then RTS.
  plat::sleep(LINE_RESET_MS);
  if (!plat::escape_comm_function(h, plat::SETDTR)) record_error(serial_loc::OPEN_SET_DTR);
  if (!plat::escape_comm_function(h, plat::SETRTS)) record_error(serial_loc::OPEN_SET_RTS);
  return true;
}

void port_close() {
  // Taken, not read: of two closers only one gets the handle.
  const plat::handle h = transport.port_handle.exchange(plat::INVALID_HANDLE);
  if (!is_port(h)) return;
  if (!plat::escape_comm_function(h, plat::CLRRTS)) record_error(serial_loc::CLOSE_CLEAR_RTS);
  if (!plat::escape_comm_function(h, plat::CLRDTR)) record_error(serial_loc::CLOSE_CLEAR_DTR);
  if (!plat::purge_comm(h, PURGE_ALL)) record_error(serial_loc::CLOSE_PURGE);
  finish_write(h);
  plat::close_handle(h);
}

void port_poll() {
  const plat::handle h = transport.port_handle.load();
  for (;;) {
    // A stream that never completes a frame must not hide the stop request.
    if (stopping()) return;
    plat::comm_stat stat{};
    // Without fresh counts the poll ends for this step rather than read on
    // stale ones (a port that has gone away would keep it reading forever).
    if (!query_status(h, serial_loc::POLL_STATUS, &stat)) return;
    if (stat.in_queue == 0) return;
    if (stat.in_queue > rx_queue_peak.load(std::memory_order_relaxed))
      rx_queue_peak.store(stat.in_queue, std::memory_order_relaxed);
    if (!read_byte(h)) continue;
    // Bytes after a completed frame stay queued for the next call.
    if (kiss_decoder_feed(transport.rx_byte, settings.kiss_variant.load(std::memory_order_relaxed)))
      return;
  }
}

std::uint32_t op_init(plat::reg_key key) {
  // A run still going (op_init again without op_exit) is stopped first, so
  // that nothing stays open and nothing is closed twice.
  transport.gate.close(POLL_STEP_MS);
  port_close();
  close_events();

  load_serial_settings(key);
  stats_clear(sizeof(driver_stats));
  for (std::uint16_t& entry : port_table) entry = 0;
  rx_queue_peak.store(0, std::memory_order_relaxed);
  debug_code.store(0);
  transport.tx_idle.store(1);
  txdelay_pending.store(true);  // the first transmission tells the modem its TX delay
  transport.write_started.store(false);
  probe_ports();

  transport.read_event = plat::create_event(false, false);
  transport.write_event = plat::create_event(false, false);
  transport.read_ov = plat::overlapped{};
  transport.read_ov.event = transport.read_event;
  transport.write_ov = plat::overlapped{};
  transport.write_ov.event = transport.write_event;
  // Last: a call sees the new run only once everything above is in place.
  transport.gate.open();
  return 1;
}

void op_exit(plat::reg_key key) {
  transport.gate.close(POLL_STEP_MS);
  port_close();
  save_serial_settings(key);
  close_events();
}

host_frame* op_receive() {
  gate_pass pass(transport.gate);
  return pass ? receive_frame() : nullptr;
}

host_frame* op_tx_buffer() {
  gate_pass pass(transport.gate);
  return pass ? free_tx_buffer() : nullptr;
}

bool op_send() {
  gate_pass pass(transport.gate);
  return pass && send_frame();
}

std::uint8_t op_channel_state() {
  gate_pass pass(transport.gate);
  return pass ? state_bits() : 0;
}

void serial_transport_reset_loaded() {
  transport.port_handle.store(plat::INVALID_HANDLE);
  transport.gate.reset_loaded();
  transport.tx_idle.store(0);
  transport.in_queue.store(0);
  transport.out_queue.store(0);
  transport.read_event = nullptr;
  transport.write_event = nullptr;
  transport.read_ov = plat::overlapped{};
  transport.write_ov = plat::overlapped{};
  transport.rx_byte = 0;
  transport.write_started.store(false);
  transport.line_settings = plat::comm_dcb{};
  transport.timeouts = plat::comm_timeouts{};
  rx_queue_peak.store(0);
  for (std::uint16_t& entry : port_table) entry = 0;
}
