// The simulated HID world: present HID interfaces, the device-setup calls that
// enumerate them, HID.DLL in the system directory, and devices that take
// output and feature reports and send input reports. Tests and the native demo
// build it here; the driver sees it through platform/platform.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

using hid_report = std::array<std::uint8_t, 9>;

// What HidD_GetHidGuid answers: the HID interface class.
extern const plat::guid HID_CLASS_GUID;

// How HID.DLL stands in the system directory.
enum class hid_library {
  present,
  missing,
  without_get_hid_guid,
  without_get_attributes,
  without_set_feature,
};

// A feature report (HidD_SetFeature) or an output report (WriteFile) as the
// device received it.
struct hid_record {
  enum kind_t { FEATURE, OUTPUT } kind;
  hid_report bytes;
};

// One present (or unplugged) HID interface. Every member takes the machine
// lock; call none of them with it held.
class hid_device {
 public:
  hid_device(std::string path, std::uint16_t vendor_id, std::uint16_t product_id);

  const std::string& path() const { return path_; }
  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }

  // Unplugging fails the pending reads with ERROR_DEVICE_NOT_CONNECTED and
  // every later call on a handle opened before; the interface leaves the
  // enumeration until it is plugged in again.
  void unplug();
  void plug();
  bool plugged() const;

  // Input reports: served to the oldest pending read, else queued in order.
  // Dropped while unplugged.
  void push_input(const hid_report& report);
  void push_status(std::uint8_t version, std::uint8_t flags);
  // KISS bytes cut into data reports; the last one is padded with FEND.
  void push_stream(const std::vector<std::uint8_t>& bytes);

  std::vector<hid_record> records() const;
  std::vector<hid_report> features() const;
  std::vector<hid_report> outputs() const;
  // Bytes 1 to 8 of every output report, in order.
  std::vector<std::uint8_t> output_stream() const;
  void clear_records();

  std::size_t pending_reads() const;
  std::size_t queued_inputs() const;
  std::size_t open_handles() const;
  // Waits until a reader has taken every queued report and waits for the next
  // (false on time-out).
  bool wait_reader_idle(std::uint32_t timeout_ms) const;

  // While held, the modem takes no output report: a synchronous write blocks,
  // an overlapped one stays pending until released, cancelled, its handle
  // closed or the device unplugged. Releasing takes the held reports in order.
  void hold_writes(bool hold);
  std::size_t writes_waiting() const;
  bool wait_writes_waiting(std::size_t n, std::uint32_t timeout_ms) const;

  // ---- used by the backend, machine lock held ----
  struct pending_read {
    const void* file;
    plat::overlapped* ov;
    std::uint8_t* buffer;
  };
  std::string path_;
  std::uint16_t vendor_id_;
  std::uint16_t product_id_;
  bool plugged_ = true;
  std::uint32_t epoch_ = 0;  // raised by every unplug: older handles are dead
  bool hold_writes_ = false;
  std::size_t writes_waiting_ = 0;
  std::size_t open_handles_ = 0;
  std::vector<hid_report> queue_;
  std::vector<pending_read> pending_;
  struct pending_write {
    const void* file;
    plat::overlapped* ov;
    hid_report bytes;
  };
  std::vector<pending_write> pending_writes_;
  std::vector<hid_record> records_;
};

// Back to an empty HID world: no interfaces, HID.DLL installed as told, the
// device opener registered. Call after sim::reset().
void hid_reset(hid_library library = hid_library::present);

// Adds an interface at the end of the enumeration order.
std::shared_ptr<hid_device> hid_add_device(const std::string& path, std::uint16_t vendor_id,
                                           std::uint16_t product_id);
// A Nubix modem (vendor 0x6B1E, product 0x0A4C) at a path like Windows gives.
std::shared_ptr<hid_device> hid_add_nubix();

// Device information sets created and not yet destroyed.
std::size_t hid_info_set_count();

}  // namespace sim
