// The HID device layer: HID.DLL binding, discovery, the connection's three
// handles, the reader thread and the receive ring.
#include <cstdlib>
#include <cstring>

#include "frame/error_latch.h"
#include "frame/kiss.h"
#include "frame/locations.h"
#include "frame/run.h"
#include "usb/nubix.h"

hid_binding hid;
hid_device_state dev;
plat::mutex connection_lock;
plat::mutex write_lock;
void* (*detail_alloc)(std::size_t size) = std::malloc;

// ---- HID.DLL ---------------------------------------------------------------------

bool bind_hid() {
  // Only the system's own HID.DLL: a bare name would also find a planted copy
  // in the host's folder.
  char path[260 + sizeof "\\HID.DLL"];
  const std::uint32_t n = plat::get_system_directory(path, 260);
  plat::module m = nullptr;
  if (n != 0 && n < 260) {
    std::memcpy(path + n, "\\HID.DLL", sizeof "\\HID.DLL");
    m = plat::load_library(path);
  }
  if (m == nullptr) {
    // The box comes first, yet "Debug" must name the load's own error.
    const std::uint32_t error = plat::get_last_error();
    show_error_box("Failed to load HID.DLL.");
    record_error(nubix_loc::BIND_LOAD, error);
    return false;
  }
  // All three or none: a binding with a gap would fail later, far from here.
  const char* const names[3] = {"HidD_GetHidGuid", "HidD_GetAttributes", "HidD_SetFeature"};
  void* entry[3] = {};
  for (int i = 0; i < 3; ++i) {
    entry[i] = plat::get_proc_address(m, names[i]);
    if (entry[i] == nullptr) {
      record_error(nubix_loc::BIND_ENTRY_POINT, plat::get_last_error());
      plat::free_library(m);
      return false;
    }
  }
  hid.library = m;
  hid.get_hid_guid = reinterpret_cast<plat::hidd_get_hid_guid_fn>(entry[0]);
  hid.get_attributes = reinterpret_cast<plat::hidd_get_attributes_fn>(entry[1]);
  hid.set_feature = reinterpret_cast<plat::hidd_set_feature_fn>(entry[2]);
  dev.hid_bound.store(true, std::memory_order_release);
  return true;
}

void unbind_hid() {
  if (hid.library == nullptr) return;
  dev.hid_bound.store(false, std::memory_order_release);
  plat::free_library(hid.library);
  hid = hid_binding{};
}

// ---- the receive ring --------------------------------------------------------------

namespace {

// The tail as the consumer will see it once it has carried out every clear
// requested so far.
std::uint32_t effective_tail() {
  if (dev.rx_clear_seq.load(std::memory_order_acquire) !=
      dev.rx_cleared_seq.load(std::memory_order_acquire))
    return dev.rx_clear_to.load(std::memory_order_relaxed);
  return dev.rx_tail.load(std::memory_order_acquire);
}

}  // namespace

void rx_ring_clear() {
  dev.rx_clear_to.store(dev.rx_head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dev.rx_clear_seq.fetch_add(1, std::memory_order_release);
}

void rx_ring_put(std::uint8_t b) {
  const std::uint32_t head = dev.rx_head.load(std::memory_order_relaxed);
  const std::uint32_t fill = head - effective_tail();
  // A full ring keeps what waits and loses the new byte.
  if (fill >= RX_RING_SIZE) return;
  // Release: a receive thread that reads this byte also sees any clear
  // requested before this reader started (see rx_ring_take).
  dev.rx_ring[head % RX_RING_SIZE].store(b, std::memory_order_release);
  dev.rx_head.store(head + 1, std::memory_order_release);
  if (fill + 1 > dev.rx_ring_peak.load(std::memory_order_relaxed))
    dev.rx_ring_peak.store(fill + 1, std::memory_order_relaxed);
}

bool rx_ring_take(std::uint8_t* b) {
  for (;;) {
    std::uint32_t tail = dev.rx_tail.load(std::memory_order_relaxed);
    const std::uint32_t seq = dev.rx_clear_seq.load(std::memory_order_acquire);
    if (seq != dev.rx_cleared_seq.load(std::memory_order_relaxed)) {
      // A later clear may have stored a newer rx_clear_to already; it is
      // never behind this one, and its own request is carried out next time.
      tail = dev.rx_clear_to.load(std::memory_order_relaxed);
      dev.rx_tail.store(tail, std::memory_order_release);
      dev.rx_cleared_seq.store(seq, std::memory_order_release);
    }
    if (dev.rx_head.load(std::memory_order_acquire) == tail) return false;
    const std::uint8_t byte = dev.rx_ring[tail % RX_RING_SIZE].load(std::memory_order_acquire);
    // A clear requested meanwhile lets the next reader reuse this slot before
    // the receive thread has given it back: the byte may be a newer one. It
    // is dropped, as the clear drops everything before it.
    if (dev.rx_clear_seq.load(std::memory_order_acquire) != seq) continue;
    *b = byte;
    // The byte is read before the slot is given back.
    dev.rx_tail.store(tail + 1, std::memory_order_release);
    return true;
  }
}

std::uint32_t rx_ring_fill() {
  const std::uint32_t tail = effective_tail();
  const std::uint32_t fill = dev.rx_head.load(std::memory_order_acquire) - tail;
  // Read from a third thread, the two indexes may come from different
  // moments; the answer stays within the ring.
  return fill > RX_RING_SIZE ? RX_RING_SIZE : fill;
}

// ---- connection ----------------------------------------------------------------------

namespace {

plat::handle open_path(const char* path, std::uint32_t access, std::uint32_t flags) {
  return plat::create_file(path, access, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
                           plat::OPEN_EXISTING, flags);
}

void set_open(device_handle& h, plat::handle value) {
  h.value.store(value, std::memory_order_relaxed);
  h.state.store(HANDLE_OPEN, std::memory_order_release);
}

void close_if_held(device_handle& h) {
  if (h.state.load(std::memory_order_acquire) != HANDLE_INVALID)
    plat::close_handle(h.value.load(std::memory_order_relaxed));
  h.state.store(HANDLE_INVALID, std::memory_order_release);
  h.value.store(nullptr, std::memory_order_relaxed);
}

// HidD_GetAttributes reads the record's size first: its four fields (4 + 3 × 2
// bytes) without the padding the compiler adds at its end.
constexpr std::uint32_t HID_ATTRIBUTES_SIZE = 10;

// Opens path when it names the modem, with the path copied into device_path;
// answers the open control handle, else INVALID_HANDLE.
plat::handle open_if_modem(const char* path, std::size_t room) {
  const std::size_t length = strnlen(path, room);
  // A path that does not fit device_path is skipped: a cut path could open
  // some other device.
  if (length >= room || length > DEVICE_PATH_MAX) return plat::INVALID_HANDLE;
  const plat::handle h = open_path(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0);
  if (h == plat::INVALID_HANDLE) return plat::INVALID_HANDLE;
  plat::hid_attributes attributes{};
  attributes.size = HID_ATTRIBUTES_SIZE;
  if (hid.get_attributes(h, &attributes) == 0 || attributes.vendor_id != NUBIX_VENDOR_ID ||
      attributes.product_id != NUBIX_PRODUCT_ID) {
    plat::close_handle(h);
    return plat::INVALID_HANDLE;
  }
  std::memcpy(dev.device_path, path, length + 1);
  return h;
}

// Examines one enumerated interface; answers the open control handle when it
// is the modem.
plat::handle examine_interface(plat::handle set, plat::device_interface_data* data) {
  std::uint32_t required = 0;
  plat::setup_di_get_device_interface_detail(set, data, nullptr, 0, &required);
  if (required <= plat::DEVICE_INTERFACE_DETAIL_PATH) return plat::INVALID_HANDLE;
  void* detail = detail_alloc(required);
  if (detail == nullptr) return plat::INVALID_HANDLE;
  const std::uint32_t detail_size = plat::DEVICE_INTERFACE_DETAIL_SIZE;
  std::memcpy(detail, &detail_size, sizeof detail_size);
  plat::handle h = plat::INVALID_HANDLE;
  if (plat::setup_di_get_device_interface_detail(set, data, detail, required, nullptr))
    h = open_if_modem(static_cast<const char*>(detail) + plat::DEVICE_INTERFACE_DETAIL_PATH,
                      required - plat::DEVICE_INTERFACE_DETAIL_PATH);
  std::free(detail);
  return h;
}

}  // namespace

namespace {

void close_event_if_held(plat::handle& h) {
  if (h != nullptr) plat::close_handle(h);
  h = nullptr;
}

// Everything a failed discovery opened after the match, closed again. The
// failure is latched and handed to the caller with the step's error number.
bool discovery_failed(std::uint32_t location, std::uint32_t error, std::uint32_t* error_out) {
  *error_out = error;
  record_error(location, error);
  close_event_if_held(dev.close_event);
  close_event_if_held(dev.write_event);
  close_if_held(dev.write_handle);
  close_if_held(dev.read_handle);
  close_if_held(dev.control_handle);
  return false;
}

}  // namespace

bool discover_device(std::uint32_t* error) {
  *error = 0;
  if (!dev.hid_bound.load(std::memory_order_acquire)) return false;
  plat::guid hid_guid{};
  hid.get_hid_guid(&hid_guid);
  plat::handle set =
      plat::setup_di_get_class_devs(&hid_guid, plat::DIGCF_PRESENT | plat::DIGCF_DEVICEINTERFACE);
  if (set == plat::INVALID_HANDLE)
    return discovery_failed(nubix_loc::DISCOVER_CLASS_DEVS, plat::get_last_error(), error);
  plat::handle control = plat::INVALID_HANDLE;
  for (std::uint32_t index = 0; control == plat::INVALID_HANDLE; ++index) {
    plat::device_interface_data data{};
    data.size = plat::DEVICE_INTERFACE_DATA_SIZE;
    if (!plat::setup_di_enum_device_interfaces(set, &hid_guid, index, &data)) {
      *error = plat::get_last_error();
      record_error(nubix_loc::DISCOVER_NOT_FOUND, plat::get_last_error());
      plat::setup_di_destroy_device_info_list(set);
      return false;
    }
    control = examine_interface(set, &data);
  }
  plat::setup_di_destroy_device_info_list(set);
  set_open(dev.control_handle, control);

  plat::handle h = open_path(dev.device_path, plat::GENERIC_READ, plat::FILE_FLAG_OVERLAPPED);
  if (h == plat::INVALID_HANDLE)
    return discovery_failed(nubix_loc::OPEN_READ_HANDLE, plat::get_last_error(), error);
  set_open(dev.read_handle, h);
  // Overlapped, so that a write the modem does not take can be given up.
  h = open_path(dev.device_path, plat::GENERIC_WRITE, plat::FILE_FLAG_OVERLAPPED);
  if (h == plat::INVALID_HANDLE)
    return discovery_failed(nubix_loc::OPEN_WRITE_HANDLE, plat::get_last_error(), error);
  set_open(dev.write_handle, h);
  dev.write_event = plat::create_event(true, false);
  if (dev.write_event == nullptr)
    return discovery_failed(nubix_loc::OPEN_WRITE_HANDLE, plat::get_last_error(), error);
  dev.close_event = plat::create_event(true, false);
  if (dev.close_event == nullptr)
    return discovery_failed(nubix_loc::START_READER, plat::get_last_error(), error);
  if (run_stop_event() == nullptr) {
    // op_init could not create it: op_exit could not wake the reader, so the
    // reader does not start.
    return discovery_failed(nubix_loc::READER_FAILED, plat::ERR_INVALID_HANDLE, error);
  }
  rx_ring_clear();
  dev.reader_stop.store(false, std::memory_order_relaxed);
  dev.reader_handle = plat::create_thread(reader_thread, nullptr, &dev.reader_id);
  if (dev.reader_handle == nullptr)
    return discovery_failed(nubix_loc::START_READER, plat::get_last_error(), error);
  return true;
}

void close_device() {
  if (dev.reader_handle != nullptr) {
    // The reader cancels its own read on this event, collects it and ends as
    // on a failed read. One that has already ended on the stop event (op_exit)
    // is not woken again.
    dev.reader_stop.store(true, std::memory_order_release);
    plat::set_event(dev.close_event);
    plat::wait_for_single_object(dev.reader_handle, plat::INFINITE);
    plat::close_handle(dev.reader_handle);
    dev.reader_handle = nullptr;
    rx_ring_clear();
  }
  close_event_if_held(dev.close_event);
  // op_send may be writing on this handle right now.
  {
    plat::lock_guard writing(write_lock);
    close_if_held(dev.write_handle);
    close_event_if_held(dev.write_event);
  }
  close_if_held(dev.read_handle);
  close_if_held(dev.control_handle);
}

void send_mode_report() {
  if (!dev.control_handle.is_open()) return;
  std::uint8_t report[HID_REPORT_SIZE];
  build_mode_report(report);
  if (hid.set_feature(dev.control_handle.value.load(std::memory_order_relaxed), report,
                      HID_REPORT_SIZE) == 0) {
    record_error(nubix_loc::MODE_REPORT, plat::get_last_error());
    dev.control_handle.mark_lost();
  }
}

// ---- the reader thread ----------------------------------------------------------------

namespace {

// The modem's status report: FEND, the tag, its version and flags (bytes 4
// and 5), FEND at the end.
constexpr std::uint8_t STATUS_REPORT_TAG = 0x21;

bool is_status_report(const std::uint8_t* r) {
  return r[1] == FEND && r[2] == STATUS_REPORT_TAG && r[HID_REPORT_SIZE - 1] == FEND;
}

// Cancels this thread's own pending read and waits until the system is done
// with the buffer and record.
void collect_read(plat::handle read, plat::overlapped* ov) {
  plat::cancel_io(read);
  std::uint32_t count = 0;
  plat::get_overlapped_result(read, ov, &count, true);
}

}  // namespace

std::uint32_t PLAT_API reader_thread(void*) {
  const plat::handle read = dev.read_handle.value.load(std::memory_order_relaxed);
  const plat::handle stop_event = run_stop_event();
  const plat::handle close_event = dev.close_event;
  const plat::handle own_event = plat::create_event(true, false);
  // A read that gave no whole report ends the thread as failed: the device is
  // gone, the connection is being closed, or the thread could not go on.
  // error is the failing call's number, taken right after it.
  bool failed = own_event == nullptr;
  std::uint32_t error = failed ? plat::get_last_error() : 0;
  plat::overlapped ov{};
  std::uint8_t report[HID_REPORT_SIZE];
  while (!failed && !stopping()) {
    if (dev.reader_stop.load(std::memory_order_acquire)) {
      // close_device is closing this connection: never start a read on it.
      error = plat::ERR_OPERATION_ABORTED;
      failed = true;
      break;
    }
    ov = plat::overlapped{};
    ov.event = own_event;
    std::uint32_t count = 0;
    if (!plat::read_file(read, report, HID_REPORT_SIZE, &count, &ov)) {
      error = plat::get_last_error();
      if (error != plat::ERR_IO_PENDING) {
        failed = true;
        break;
      }
      // The stop comes before the close: during op_exit the thread ends on
      // the stop, not as if the device had failed.
      const plat::handle events[3] = {own_event, stop_event, close_event};
      const std::uint32_t which = plat::wait_for_multiple_objects(3, events, false, plat::INFINITE);
      if (which == plat::WAIT_OBJECT_0) {
        if (!plat::get_overlapped_result(read, &ov, &count, true)) {
          error = plat::get_last_error();
          failed = true;
          break;
        }
      } else {
        if (which != plat::WAIT_OBJECT_0 + 1) {
          // The close wakes it: the cancelled read is this thread's failed
          // read. Anything else is the wait's own failure.
          error = which == plat::WAIT_OBJECT_0 + 2 ? plat::ERR_OPERATION_ABORTED
                                                   : plat::get_last_error();
          failed = true;
        }
        // The buffer and record live on this stack: the read must be over
        // before they go.
        collect_read(read, &ov);
        break;
      }
    }
    if (count != HID_REPORT_SIZE) {
      error = plat::get_last_error();
      failed = true;
      break;
    }
    if (is_status_report(report)) {
      dev.device_version.store(report[4], std::memory_order_relaxed);
      dev.device_flags.store(report[5], std::memory_order_relaxed);
    } else {
      for (std::size_t i = 1; i < HID_REPORT_SIZE; ++i) rx_ring_put(report[i]);
      wake_receiver();
    }
  }
  if (failed) {
    record_error(nubix_loc::READER_FAILED, error);
    dev.device_flags.store(0, std::memory_order_relaxed);
    dev.read_handle.mark_lost();
    // The receive thread reconnects once it sees the handle lost.
    wake_receiver();
  }
  if (own_event != nullptr) plat::close_handle(own_event);
  return 0;
}
