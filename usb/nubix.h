// Nubix: the FlexNet driver for the Nubix USB HID packet modem. Internal
// interface between the settings, device-layer, lifecycle and dialog files,
// and the thread table of all of them.
//
// Who touches what. R = the host's receive thread in op_receive; S = a host
// thread in op_send; Q = a host thread in op_tx_buffer, op_channel_state,
// op_set_txdelay or the dialog; T = the reader thread of a connection; L =
// op_init or op_exit (the dispatcher's run, frame/run.h), one at a time under
// lifecycle_lock. Orders: acq/rel = release store, acquire load; relaxed = a
// snapshot that publishes nothing else; seq_cst only in the gate.
//
// field             writer                   readers  what orders them
// ----------------  -----------------------  -------  ----------------------------------------
// control/read/     R S (reconnect, under    R S Q T  connection_lock for open and close; the
//   write_handle      connection_lock), L;            state acq/rel; write_lock: write_handle
//                     T S send_mode_report            is not closed during a write, nor
//                     mark lost                       written before its event and the mode
//                                                     report (reconnect holds it)
// reader_handle,    R S L (discover_device,  R S L T  connection_lock; T reads them at its
//   close_event,      close_device)                   start (thread start orders them)
//   write_event,
//   device_path
// reader_stop       close_device, discover   T        acq/rel; close_event wakes a T that waits
// device_flags,     T, L                     Q L      relaxed whole bytes
//   device_version
// rx_ring bytes,    T                        R Q      acq/rel: each byte stored before the head
//   rx_head                                           that announces it
// rx_tail,          R                        T Q      acq/rel
//   rx_cleared_seq
// rx_clear_to,      close_device, discover,  R        rx_clear_to before rx_clear_seq (rel);
//   rx_clear_seq      L, with no T running            R carries the clear out
// rx_ring_peak      T, L                     L        relaxed; L reads it once T has ended
// life.rx.decoder   R                        R        one thread
// life.rx.shared    R (in frame), S (reset   R S      read-modify-write of one word; relaxed
//                     request, reconnect)
// tx_idle           S (compare-and-swap),    S Q      acq/rel; the S that took it owns life.tx
//                     L                               and the writes
// txdelay_pending,  S (the tx_idle owner),   S        acq/rel
//   last_txdelay      L, Q (pending only)
// HID binding       L (bind, release)        R S Q    the gate is closed and empty while it
//                                                     changes; hid_bound acq/rel
// stop request,     L (frame/run.h)          all      call_gate: seq_cst count and flag; the
//   stop event                                        last call out wakes L; T waits on the
//                                                     stop event beside its read
// receive wake-up   T (data, its end), L     R        an auto-reset event: a wake set while R
//                     (stop)                          decodes ends its next pause at once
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
// Held by op_send while it writes, by close_device while it closes
// write_handle and write_event, and by reconnect from discovery to the mode
// report; every write is bounded (1 s), so is the wait. Taken after
// connection_lock, never before it.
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
