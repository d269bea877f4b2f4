// Nubix: the FlexNet driver for the Nubix USB HID packet modem. Internal
// interface between the settings, device-layer, lifecycle and dialog files.
//
// Threads: the host's receive thread (op_receive), other host threads
// (op_send, op_tx_buffer, op_channel_state, op_set_txdelay, the dialog,
// op_init, op_exit) and one reader thread per connection.
//
// Shared fields: written by -> read by; what orders them.
//   life.gate (stop request, calls inside): op_exit/op_init close it, op_init
//     opens it, each call counts itself -> every call at entry, op_receive
//     and the reader between steps; seq_cst count and flag, lifecycle_lock
//     around the whole of op_init and op_exit.
//   life.stop_event: op_init (new), op_exit (null) -> the reader at its start,
//     op_exit; touched only with the gate closed and no call inside.
//   control/read/write_handle: discover_device, close_device (open, invalid);
//     send_mode_report, the reader, op_send (lost) -> op_channel_state,
//     op_receive, op_send; connection_lock for open and close, the state
//     atomic (release/acquire), write_lock: write_handle is not closed
//     during a write.
//   reader_handle, close_event, write_event, device_path: discover_device,
//     close_device -> close_device, the reader (at its start), op_send
//     (write_event, under write_lock); connection_lock, thread start and end.
//   reader_stop: discover_device, close_device -> the reader before each
//     read; release/acquire, close_event wakes a reader that waits.
//   device_flags, device_version: the reader, op_init -> op_channel_state,
//     op_exit; whole bytes, no hand-off.
//   rx_ring bytes, rx_head: the reader -> the receive thread; each byte is
//     stored before the head that announces it (release/acquire).
//   rx_tail, rx_cleared_seq: the receive thread -> the reader (room), other
//     threads (fill); release/acquire.
//   rx_clear_to, rx_clear_seq: close_device, discover_device, op_init, with
//     no reader running -> the receive thread, which carries the clear out;
//     rx_clear_to before rx_clear_seq (release).
//   rx_ring_peak: the reader, op_init -> op_exit, after the reader has ended.
//   tx_idle: op_send (claimed by compare-and-swap), op_init -> op_tx_buffer,
//     op_channel_state; the claimer owns the encoder buffer and the writes.
//   txdelay_pending, last_txdelay: op_send (owner of tx_idle), op_init,
//     op_set_txdelay (pending only) -> op_send; release/acquire.
//   HID binding: op_init (bind), op_init and op_exit (release) ->
//     discover_device, send_mode_report, op_channel_ready; the gate is
//     closed while it changes, connection_lock.
//   settings_loaded: op_init -> op_exit; lifecycle_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame/host_contract.h"
#include "frame/kiss.h"
#include "platform/platform.h"

// ---- modes and settings --------------------------------------------------------

enum usb_mode_value : std::uint32_t {
  MODE_9696 = 0,
  MODE_9612 = 1,
  MODE_1296 = 2,
  MODE_1212 = 3,
  MODE_4848 = 4,
  MODE_POCSAG = 5,
  MODE_POCSAG_INV = 6,
  MODE_COUNT = 7,
};

constexpr std::uint32_t TXD9600_DEFAULT = 12;
constexpr std::uint32_t TXD4800_DEFAULT = 16;
constexpr std::uint32_t TXD1200_DEFAULT = 25;
constexpr std::uint32_t TXDELAY_MAX = 255;

// The dialog writes these on one host thread while others read them; each is
// one whole 32-bit word and nothing orders them against each other.
struct usb_settings_state {
  std::atomic<std::uint32_t> usb_mode{0};
  std::atomic<std::uint32_t> txd9600{0};
  std::atomic<std::uint32_t> txd4800{0};
  std::atomic<std::uint32_t> txd1200{0};
};
extern usb_settings_state usb_settings;

void load_usb_settings(plat::reg_key key);
void save_usb_settings(plat::reg_key key);

// The TX-delay field the current mode uses.
std::atomic<std::uint32_t>& active_txdelay();
const char* op_channel_label(std::uint8_t rel_channel);
std::uint8_t op_get_txdelay(std::uint8_t rel_channel);
void op_set_txdelay(std::uint8_t rel_channel, std::uint8_t value);
std::uint16_t op_bitrate(std::uint8_t rel_channel);
std::uint16_t op_speed_code();

constexpr std::size_t HID_REPORT_SIZE = 9;
void build_mode_report(std::uint8_t report[HID_REPORT_SIZE]);

// ---- the HID device layer ------------------------------------------------------

constexpr std::uint16_t NUBIX_VENDOR_ID = 0x6B1E;
constexpr std::uint16_t NUBIX_PRODUCT_ID = 0x0A4C;
constexpr std::size_t DEVICE_PATH_MAX = 259;  // characters, without the terminator
constexpr std::uint32_t RX_RING_SIZE = 1024;
// A report write that has not finished by then is cancelled and failed: a
// modem that stops taking reports must not hold a host thread.
constexpr std::uint32_t WRITE_TIMEOUT_MS = 1000;

enum : std::uint8_t { DEVICE_DCD = 0x04, DEVICE_TX_BUSY = 0x08 };

enum handle_state : std::uint8_t { HANDLE_INVALID = 0, HANDLE_OPEN = 1, HANDLE_LOST = 2 };

// A device handle and its state. Other threads test the state while the owner
// of the connection changes it, so both are atomic.
struct device_handle {
  std::atomic<plat::handle> value{nullptr};
  std::atomic<std::uint8_t> state{HANDLE_INVALID};

  bool is_open() const { return state.load(std::memory_order_acquire) == HANDLE_OPEN; }
  void mark_lost() { state.store(HANDLE_LOST, std::memory_order_release); }
};

struct hid_binding {
  plat::module library = nullptr;
  plat::hidd_get_hid_guid_fn get_hid_guid = nullptr;
  plat::hidd_get_attributes_fn get_attributes = nullptr;
  plat::hidd_set_feature_fn set_feature = nullptr;
};

struct hid_device_state {
  std::atomic<bool> hid_bound{false};
  device_handle control_handle;
  device_handle read_handle;
  device_handle write_handle;
  plat::handle reader_handle = nullptr;
  std::uint32_t reader_id = 0;
  // Set by close_device: the reader cancels its own read and ends (CancelIo
  // only cancels the calling thread's I/O). Manual-reset, one per connection.
  plat::handle close_event = nullptr;
  // Raised by close_device before it sets close_event; the reader looks at it
  // before every read, so a report already waiting cannot keep it going.
  std::atomic<bool> reader_stop{false};
  // Signals the end of op_send's overlapped writes; one per connection.
  plat::handle write_event = nullptr;
  char device_path[DEVICE_PATH_MAX + 1] = {};

  std::atomic<std::uint8_t> device_flags{0};
  std::atomic<std::uint8_t> device_version{0};

  // Single producer (the reader thread), single consumer (the receive
  // thread). Both indexes run free and wrap at 2^32; a slot is index % size.
  // The reader stores a byte, then publishes rx_head with release; the
  // receive thread reads rx_head with acquire before the byte, and gives the
  // slot back by publishing rx_tail with release.
  std::atomic<std::uint8_t> rx_ring[RX_RING_SIZE] = {};
  std::atomic<std::uint32_t> rx_head{0};  // written by the reader only
  std::atomic<std::uint32_t> rx_tail{0};  // written by the receive thread only
  // Emptying is a request: the connection's owner, with no reader running,
  // notes the head in rx_clear_to and raises rx_clear_seq; the receive thread
  // moves rx_tail there before its next take and acknowledges with
  // rx_cleared_seq (stored after rx_tail). A take that sees rx_clear_seq move
  // while it reads a slot drops that byte: the next reader may already have
  // reused the slot.
  std::atomic<std::uint32_t> rx_clear_to{0};
  std::atomic<std::uint32_t> rx_clear_seq{0};
  std::atomic<std::uint32_t> rx_cleared_seq{0};
  std::atomic<std::uint32_t> rx_ring_peak{0};  // written by the reader, op_init
};
extern hid_binding hid;
extern hid_device_state dev;

// Serializes reconnect, discover_device, close_device and send_mode_report.
extern plat::mutex connection_lock;
// Held by op_send while it writes and by close_device while it closes
// write_handle and write_event; every write is bounded (1 s), so is the wait.
extern plat::mutex write_lock;

// Where the detail records of discovery come from (malloc; tests replace it to
// see an allocation fail).
extern void* (*detail_alloc)(std::size_t size);

bool bind_hid();
void unbind_hid();
// On failure *error is the system error number of the step that failed, or 0
// when HID.DLL is not bound.
bool discover_device(std::uint32_t* error);
void close_device();
void send_mode_report();
std::uint32_t PLAT_API reader_thread(void* arg);

// rx_ring_clear only while no reader thread runs; rx_ring_put on the reader
// thread; rx_ring_take on the receive thread; rx_ring_fill anywhere.
void rx_ring_clear();
void rx_ring_put(std::uint8_t b);
bool rx_ring_take(std::uint8_t* b);
std::uint32_t rx_ring_fill();

// ---- lifecycle and frame transfer ----------------------------------------------

struct lifecycle_state {
  // Fed by the receive thread; op_send and reconnect only ask for a reset.
  kiss_receiver rx;
  // The owner of tx_idle encodes here.
  kiss_encoder tx;
  std::atomic<std::uint8_t> tx_idle{0};
  std::atomic<std::uint8_t> txdelay_pending{0};
  std::atomic<std::uint32_t> last_txdelay{0};
};
extern lifecycle_state life;

// While a reader runs, the receive thread waits for its wake-up this long at
// most: only as a bound in case one were lost.
constexpr std::uint32_t READER_WAKE_BOUND_MS = 1000;

// The run as the dispatcher starts and stops it (frame/driver_ops.h).
void nubix_close_run();
std::uint32_t nubix_start_run(plat::reg_key key);
bool op_channel_ready();
host_frame* op_receive();
host_frame* op_tx_buffer();
bool op_send();
std::uint8_t op_channel_state();

// ---- settings dialog -----------------------------------------------------------

std::intptr_t PLAT_API usb_dialog_proc(plat::window dialog, std::uint32_t message,
                                       std::uintptr_t wparam, std::intptr_t lparam);
std::intptr_t op_config_dialog(plat::window parent);
