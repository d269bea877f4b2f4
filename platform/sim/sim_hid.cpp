// The simulated HID world: device-setup enumeration, HID.DLL and HID devices
// behind create_file, with the failure values and error numbers of Windows.
#include "platform/sim/sim_hid.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "platform/sim/sim.h"

namespace sim {

const plat::guid HID_CLASS_GUID = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

namespace {

constexpr std::uint32_t ERR_INVALID_FLAGS = 1004;
constexpr std::uint32_t ERR_NOT_FOUND = 1168;
constexpr std::uint32_t ERR_INVALID_USER_BUFFER = 1784;

// Guarded by the machine lock.
std::vector<std::shared_ptr<hid_device>> g_devices;
std::map<plat::handle, std::vector<std::shared_ptr<hid_device>>> g_info_sets;
std::uintptr_t g_next_info_set = 0x5E70000;

bool same_guid(const plat::guid& a, const plat::guid& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_path(const std::string& a, const std::string& b) {
  // Device paths compare without regard to case, as on Windows.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A handle opened on an interface.
struct hid_file : file_object {
  // Shared ownership keeps the device reachable through this handle even after hid_reset clears
  // g_devices.
  std::shared_ptr<hid_device> device;
  // Copy of the device's epoch taken at open. unplug increments the device's epoch, so this handle
  // can never come back to life.
  std::uint32_t epoch;
  std::uint32_t access;
  std::uint32_t flags;

  hid_file(std::shared_ptr<hid_device> d, std::uint32_t a, std::uint32_t f)
      : device(std::move(d)), epoch(device->epoch_), access(a), flags(f) {
    ++device->open_handles_;
  }

  // Dead means unplugged now or unplugged at some point since open. For example, a handle opened
  // at epoch 0 sees epoch 1 after unplug and then plug, so it stays dead while new opens work.
  bool dead() const { return !device->plugged_ || epoch != device->epoch_; }

  // A report is nine bytes. Smaller buffers are refused, and larger ones receive exactly nine.
  // Parameter, access and size are checked before the lock is taken.
  bool read(void* buffer, std::uint32_t size, std::uint32_t* done, plat::overlapped* ov) override {
    const bool overlapped = (flags & plat::FILE_FLAG_OVERLAPPED) != 0;
    if (overlapped && ov == nullptr) return fail(plat::ERR_INVALID_PARAMETER);
    if ((access & plat::GENERIC_READ) == 0) return fail(plat::ERR_ACCESS_DENIED);
    if (size < 9) return fail(ERR_INVALID_USER_BUFFER);
    // From here on, each path either completes ov, fails it at once, or leaves it queued as a
    // pending read.
    if (overlapped) io_mark_pending(ov);
    guard g(machine_lock());
    if (!overlapped) {
      // A synchronous read waits for a report or the end of the device.
      changed().wait(g, [&] { return dead() || !device->queue_.empty(); });
    }
    if (dead()) {
      if (overlapped) io_fail_at_once(ov);
      return fail(plat::ERR_DEVICE_NOT_CONNECTED);
    }
    // Queued reports are served oldest first, before any read is left pending.
    if (!device->queue_.empty()) {
      std::memcpy(buffer, device->queue_.front().data(), 9);
      device->queue_.erase(device->queue_.begin());
      if (done != nullptr) *done = 9;
      if (overlapped) io_complete(ov, 0, 9);
      // Wakes lock-holding waiters such as wait_reader_idle, whose condition depends on the queue.
      changed().notify_all();
      return true;
    }
    // Only an overlapped read gets here, since a synchronous one waited for data. The buffer
    // pointer is kept, and push_input later copies the next report into it, so the buffer must
    // stay valid until completion, cancel or unplug.
    device->pending_.push_back({this, ov, static_cast<std::uint8_t*>(buffer)});
    changed().notify_all();
    // Like Windows overlapped I/O, a pending read returns false with ERR_IO_PENDING as the last
    // error.
    return fail(plat::ERR_IO_PENDING);
  }

  bool write(const void* buffer, std::uint32_t size, std::uint32_t* done,
             plat::overlapped* ov) override {
    const bool overlapped = (flags & plat::FILE_FLAG_OVERLAPPED) != 0;
    if (overlapped && ov == nullptr) return fail(plat::ERR_INVALID_PARAMETER);
    if ((access & plat::GENERIC_WRITE) == 0) return fail(plat::ERR_ACCESS_DENIED);
    // Writes must be exactly one report long, unlike reads, which accept larger buffers.
    if (size != 9) return fail(ERR_INVALID_USER_BUFFER);
    if (overlapped) io_mark_pending(ov);
    guard g(machine_lock());
    // A hold diverts only overlapped writes into pending_writes_. Synchronous writes, and
    // overlapped ones on a dead handle, go on to the blocking path below.
    if (overlapped && !dead() && device->hold_writes_) {
      // The modem takes no report now: the write stays pending until it does,
      // the device goes, or the write is cancelled.
      hid_report r;
      std::memcpy(r.data(), buffer, 9);
      device->pending_writes_.push_back({this, ov, r});
      changed().notify_all();
      return fail(plat::ERR_IO_PENDING);
    }
    // The counter covers the whole wait, so writes_waiting and wait_writes_waiting can see a
    // writer blocked by a hold.
    ++device->writes_waiting_;
    changed().notify_all();
    // Returns at once when nothing is held or the handle is dead.
    changed().wait(g, [&] { return dead() || !device->hold_writes_; });
    --device->writes_waiting_;
    if (dead()) {
      if (overlapped) io_fail_at_once(ov);
      return fail(plat::ERR_DEVICE_NOT_CONNECTED);
    }
    // Output reports go to records_ in the order they are accepted, beside feature reports from
    // hidd_set_feature.
    hid_record r{hid_record::OUTPUT, {}};
    std::memcpy(r.bytes.data(), buffer, 9);
    device->records_.push_back(r);
    if (done != nullptr) *done = 9;
    if (overlapped) io_complete(ov, 0, 9);
    changed().notify_all();
    return true;
  }

  // A null ov cancels every pending read and write of this handle. ERR_NOT_FOUND is reported only
  // when nothing matched.
  bool cancel(plat::overlapped* ov) override {
    guard g(machine_lock());
    if (cancel_reads(ov, plat::ERR_OPERATION_ABORTED) + cancel_writes(ov) == 0)
      return fail(ERR_NOT_FOUND);
    return true;
  }

  // Closing a handle ends its pending reads and writes as aborted (lock held).
  void on_close() override {
    cancel_reads(nullptr, plat::ERR_OPERATION_ABORTED);
    cancel_writes(nullptr);
    --device->open_handles_;
  }

  // Lock held. A null record cancels every write of this handle.
  std::size_t cancel_writes(plat::overlapped* ov) {
    // Completes each matching held write as aborted with zero bytes and removes it. Entries of
    // other handles on the same device stay.
    std::size_t n = 0;
    auto& p = device->pending_writes_;
    for (auto it = p.begin(); it != p.end();) {
      if (it->file == this && (ov == nullptr || it->ov == ov)) {
        io_complete(it->ov, plat::ERR_OPERATION_ABORTED, 0);
        it = p.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Lock held. A null record cancels every read of this handle.
  std::size_t cancel_reads(plat::overlapped* ov, std::uint32_t error) {
    // Same walk as cancel_writes, but over pending reads, completing each with the given error.
    std::size_t n = 0;
    auto& p = device->pending_;
    for (auto it = p.begin(); it != p.end();) {
      if (it->file == this && (ov == nullptr || it->ov == ov)) {
        io_complete(it->ov, error, 0);
        it = p.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Returns false and sets the last error. The HID.DLL functions return it as a zero byte.
  static bool fail(std::uint32_t error) {
    plat::set_last_error(error);
    return false;
  }
};

// Yields null with ERR_INVALID_HANDLE when the handle is not a HID handle.
std::shared_ptr<hid_file> hid_file_of(plat::handle h) {
  auto f = std::dynamic_pointer_cast<hid_file>(share_object(h));
  if (!f) plat::set_last_error(plat::ERR_INVALID_HANDLE);
  return f;
}

// Registered with add_file_opener under "hid". It opens the first plugged device whose path
// matches without regard to case. Access and flags are stored, not checked here, and a missing or
// unplugged device yields ERR_FILE_NOT_FOUND.
std::unique_ptr<file_object> open_hid(const std::string& name, std::uint32_t access,
                                      std::uint32_t flags, std::uint32_t* error) {
  guard g(machine_lock());
  for (auto& d : g_devices) {
    if (d->plugged_ && same_path(d->path_, name)) {
      auto f = std::make_unique<hid_file>(d, access, flags);
      // The hid_file is built under the lock, so open_handles_ is counted there. The lock is
      // released before tracing.
      g.unlock();
      trace("hid open " + name);
      return f;
    }
  }
  *error = plat::ERR_FILE_NOT_FOUND;
  return nullptr;
}

// ---- HID.DLL ------------------------------------------------------------------------

void PLAT_API hidd_get_hid_guid(plat::guid* hid_guid) {
  // The call cannot fail; an injected fault hands out a class that has no
  // interfaces.
  *hid_guid = fault("HidD_GetHidGuid") ? plat::guid{} : HID_CLASS_GUID;
}

std::uint8_t PLAT_API hidd_get_attributes(plat::handle device, plat::hid_attributes* attributes) {
  if (fault("HidD_GetAttributes")) return 0;
  auto f = hid_file_of(device);
  if (!f) return 0;
  guard g(machine_lock());
  if (f->dead()) return hid_file::fail(plat::ERR_DEVICE_NOT_CONNECTED);
  attributes->vendor_id = f->device->vendor_id_;
  attributes->product_id = f->device->product_id_;
  // The version number is the same constant for every device.
  attributes->version_number = 0x0100;
  return 1;
}

std::uint8_t PLAT_API hidd_set_feature(plat::handle device, void* report, std::uint32_t length) {
  if (fault("HidD_SetFeature")) return 0;
  auto f = hid_file_of(device);
  if (!f) return 0;
  guard g(machine_lock());
  if (f->dead()) return hid_file::fail(plat::ERR_DEVICE_NOT_CONNECTED);
  // Feature reports are only recorded. Nothing is delivered to the device's input queue.
  if (length != 9) return hid_file::fail(plat::ERR_INVALID_PARAMETER);
  hid_record r{hid_record::FEATURE, {}};
  std::memcpy(r.bytes.data(), report, 9);
  f->device->records_.push_back(r);
  return 1;
}

// Copies under the lock so callers can walk the snapshot without holding it.
template <typename T>
std::vector<T> copy_locked(const std::vector<T>& v) {
  guard g(machine_lock());
  return v;
}

// The ready predicate runs with the lock held. The result is ready's value when the wait ends, so
// false means it timed out unsatisfied.
bool wait_for(std::uint32_t timeout_ms, const std::function<bool()>& ready) {
  guard g(machine_lock());
  return changed().wait_for(g, std::chrono::milliseconds(timeout_ms), ready);
}

}  // namespace

// ---- hid_device ------------------------------------------------------------------------

hid_device::hid_device(std::string path, std::uint16_t vendor_id, std::uint16_t product_id)
    : path_(std::move(path)), vendor_id_(vendor_id), product_id_(product_id) {}

// The epoch bump marks every open handle dead for good. Queued input is dropped, and pending reads
// and held writes complete with ERR_DEVICE_NOT_CONNECTED. The notify wakes blocked synchronous
// reads and writes, which then fail the same way.
void hid_device::unplug() {
  {
    guard g(machine_lock());
    plugged_ = false;
    ++epoch_;
    queue_.clear();
    for (auto& p : pending_) io_complete(p.ov, plat::ERR_DEVICE_NOT_CONNECTED, 0);
    pending_.clear();
    for (auto& w : pending_writes_) io_complete(w.ov, plat::ERR_DEVICE_NOT_CONNECTED, 0);
    pending_writes_.clear();
    changed().notify_all();
  }
  trace("hid unplug " + path_);
}

// The epoch is not reset, so handles opened before an unplug stay dead. Only new opens see the
// device again.
void hid_device::plug() {
  {
    guard g(machine_lock());
    plugged_ = true;
    changed().notify_all();
  }
  trace("hid plug " + path_);
}

bool hid_device::plugged() const {
  guard g(machine_lock());
  return plugged_;
}

void hid_device::push_input(const hid_report& report) {
  guard g(machine_lock());
  // Input pushed while unplugged is dropped, not queued.
  if (!plugged_) return;
  // The oldest pending read of any handle on the device takes the report first. Otherwise it waits
  // in the queue for the next read.
  if (pending_.empty()) {
    queue_.push_back(report);
  } else {
    pending_read p = pending_.front();
    pending_.erase(pending_.begin());
    std::memcpy(p.buffer, report.data(), 9);
    io_complete(p.ov, 0, 9);
  }
  changed().notify_all();
}

void hid_device::push_status(std::uint8_t version, std::uint8_t flags) {
  // Nine bytes with version and flags placed at indexes 4 and 5.
  push_input({0x00, 0xC0, 0x21, 0x00, version, flags, 0x00, 0x00, 0xC0});
}

void hid_device::push_stream(const std::vector<std::uint8_t>& bytes) {
  // The stream is split into eight-byte payloads behind a zero byte 0, and a short tail is padded
  // with 0xC0. For example, 10 bytes give two reports: the second carries bytes 8 and 9, then six
  // 0xC0.
  for (std::size_t at = 0; at < bytes.size(); at += 8) {
    hid_report r;
    r.fill(0xC0);
    r[0] = 0;
    for (std::size_t i = 0; i < 8 && at + i < bytes.size(); ++i) r[i + 1] = bytes[at + i];
    push_input(r);
  }
}

std::vector<hid_record> hid_device::records() const { return copy_locked(records_); }

std::vector<hid_report> hid_device::features() const {
  std::vector<hid_report> out;
  for (const hid_record& r : records())
    if (r.kind == hid_record::FEATURE) out.push_back(r.bytes);
  return out;
}

std::vector<hid_report> hid_device::outputs() const {
  std::vector<hid_report> out;
  for (const hid_record& r : records())
    if (r.kind == hid_record::OUTPUT) out.push_back(r.bytes);
  return out;
}

std::vector<std::uint8_t> hid_device::output_stream() const {
  std::vector<std::uint8_t> out;
  // Drops byte 0 of each output report and joins the eight remaining bytes. Any padding is kept,
  // so the length is always eight times the number of outputs.
  for (const hid_report& r : outputs()) out.insert(out.end(), r.begin() + 1, r.end());
  return out;
}

void hid_device::clear_records() {
  guard g(machine_lock());
  records_.clear();
}

std::size_t hid_device::pending_reads() const {
  guard g(machine_lock());
  return pending_.size();
}

std::size_t hid_device::queued_inputs() const {
  guard g(machine_lock());
  return queue_.size();
}

std::size_t hid_device::open_handles() const {
  guard g(machine_lock());
  return open_handles_;
}

bool hid_device::wait_reader_idle(std::uint32_t timeout_ms) const {
  // Idle means every pushed report has been taken and at least one read is pending again, i.e. the
  // reader is waiting for more input.
  return wait_for(timeout_ms, [this] { return queue_.empty() && !pending_.empty(); });
}

void hid_device::hold_writes(bool hold) {
  guard g(machine_lock());
  hold_writes_ = hold;
  // Releasing the hold records and completes held overlapped writes in their queued order. Blocked
  // synchronous writers wake only after this lock is released, so their reports come after these.
  if (!hold) {
    // The modem takes the held reports again, in the order written.
    for (auto& w : pending_writes_) {
      records_.push_back({hid_record::OUTPUT, w.bytes});
      io_complete(w.ov, 0, 9);
    }
    pending_writes_.clear();
  }
  changed().notify_all();
}

std::size_t hid_device::writes_waiting() const {
  guard g(machine_lock());
  // Counts both synchronous writers blocked by a hold and held overlapped writes.
  return writes_waiting_ + pending_writes_.size();
}

bool hid_device::wait_writes_waiting(std::size_t n, std::uint32_t timeout_ms) const {
  return wait_for(timeout_ms, [this, n] { return writes_waiting_ + pending_writes_.size() >= n; });
}

// ---- the world ---------------------------------------------------------------------------

void hid_reset(hid_library library) {
  {
    // Clears devices and info sets. Handles still open keep their own devices through shared
    // ownership.
    guard g(machine_lock());
    g_devices.clear();
    g_info_sets.clear();
  }
  add_file_opener("hid", open_hid);
  const std::string path = system_directory() + "\\HID.DLL";
  // With the library missing, HID.DLL is removed, and the file opener stays registered.
  if (library == hid_library::missing) {
    remove_library(path);
    return;
  }
  std::map<std::string, void*> procs = {
      {"HidD_GetHidGuid", reinterpret_cast<void*>(&hidd_get_hid_guid)},
      {"HidD_GetAttributes", reinterpret_cast<void*>(&hidd_get_attributes)},
      {"HidD_SetFeature", reinterpret_cast<void*>(&hidd_set_feature)},
  };
  // Each variant installs HID.DLL without one of its three exports.
  if (library == hid_library::without_get_hid_guid) procs.erase("HidD_GetHidGuid");
  if (library == hid_library::without_get_attributes) procs.erase("HidD_GetAttributes");
  if (library == hid_library::without_set_feature) procs.erase("HidD_SetFeature");
  install_library(path, procs);
}

std::shared_ptr<hid_device> hid_add_device(const std::string& path, std::uint16_t vendor_id,
                                           std::uint16_t product_id) {
  // Paths are not deduplicated. Adding the same path twice gives two devices, and open_hid takes
  // the first plugged one.
  auto d = std::make_shared<hid_device>(path, vendor_id, product_id);
  guard g(machine_lock());
  g_devices.push_back(d);
  return d;
}

std::shared_ptr<hid_device> hid_add_nubix() {
  // A fixed interface path whose vid and pid parts match the IDs passed with it.
  return hid_add_device(
      "\\\\?\\hid#vid_6b1e&pid_0a4c#7&2f1c3a5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
      0x6B1E, 0x0A4C);
}

std::size_t hid_info_set_count() {
  guard g(machine_lock());
  return g_info_sets.size();
}

}  // namespace sim

// ---- the driver side: device setup -------------------------------------------------------
namespace plat {

using sim::guard;

handle setup_di_get_class_devs(const guid* class_guid, std::uint32_t flags) {
  if (sim::fault("SetupDiGetClassDevsA")) return INVALID_HANDLE;
  // DIGCF_DEVICEINTERFACE and a class guid are both required. Otherwise the call returns
  // ERR_INVALID_FLAGS.
  if ((flags & DIGCF_DEVICEINTERFACE) == 0 || class_guid == nullptr) {
    set_last_error(sim::ERR_INVALID_FLAGS);
    return INVALID_HANDLE;
  }
  guard g(sim::machine_lock());
  std::vector<std::shared_ptr<sim::hid_device>> list;
  // A class other than HID still yields a valid handle, with an empty list.
  if (sim::same_guid(*class_guid, sim::HID_CLASS_GUID)) {
    // Without DIGCF_PRESENT the interfaces of unplugged devices are listed too.
    for (auto& d : sim::g_devices)
      if (d->plugged_ || (flags & DIGCF_PRESENT) == 0) list.push_back(d);
  }
  // The device list is a snapshot: devices added or plugged later do not appear in this set.
  // Handles only increase, so live sets never share one.
  handle h = reinterpret_cast<handle>(sim::g_next_info_set++);
  sim::g_info_sets[h] = std::move(list);
  return h;
}

bool setup_di_enum_device_interfaces(handle set, const guid* class_guid, std::uint32_t index,
                                     device_interface_data* data) {
  if (sim::fault("SetupDiEnumDeviceInterfaces")) return false;
  guard g(sim::machine_lock());
  auto it = sim::g_info_sets.find(set);
  if (it == sim::g_info_sets.end()) return sim::hid_file::fail(ERR_INVALID_HANDLE);
  // The caller must set data->size to exactly DEVICE_INTERFACE_DATA_SIZE before the call.
  if (data == nullptr || data->size != DEVICE_INTERFACE_DATA_SIZE)
    return sim::hid_file::fail(sim::ERR_INVALID_USER_BUFFER);
  // An index at or past the end gives ERR_NO_MORE_ITEMS, which ends the usual enumeration loop at
  // index 0, 1, 2 and so on.
  if (class_guid == nullptr || !sim::same_guid(*class_guid, sim::HID_CLASS_GUID) ||
      index >= it->second.size())
    return sim::hid_file::fail(ERR_NO_MORE_ITEMS);
  data->class_guid = sim::HID_CLASS_GUID;
  data->flags = 1;  // SPINT_ACTIVE
  // Holds the index plus one, so a zero reserved field marks data never filled here.
  // setup_di_get_device_interface_detail relies on this.
  data->reserved = index + 1;
  return true;
}

bool setup_di_get_device_interface_detail(handle set, device_interface_data* data, void* detail,
                                          std::uint32_t detail_size, std::uint32_t* required) {
  if (sim::fault("SetupDiGetDeviceInterfaceDetailA")) return false;
  guard g(sim::machine_lock());
  auto it = sim::g_info_sets.find(set);
  if (it == sim::g_info_sets.end()) return sim::hid_file::fail(ERR_INVALID_HANDLE);
  if (data == nullptr || data->reserved == 0 || data->reserved > it->second.size())
    return sim::hid_file::fail(ERR_INVALID_PARAMETER);
  const std::string& path = it->second[data->reserved - 1]->path_;
  // For a 20-character path, need is DEVICE_INTERFACE_DETAIL_PATH + 21, counting the terminating
  // zero.
  const auto need = static_cast<std::uint32_t>(DEVICE_INTERFACE_DETAIL_PATH + path.size() + 1);
  if (required != nullptr) *required = need;
  // The usual first call passes a null detail with size 0 to learn the required size from
  // required. A null detail with a nonzero size is refused as invalid.
  if (detail == nullptr) {
    return sim::hid_file::fail(detail_size == 0 ? ERR_INSUFFICIENT_BUFFER : ERR_INVALID_PARAMETER);
  }
  std::uint32_t size_field = 0;
  std::memcpy(&size_field, detail, sizeof size_field);
  // The caller-set size field is checked before the buffer length, so a wrong field fails even
  // when the buffer is large enough.
  if (size_field != DEVICE_INTERFACE_DETAIL_SIZE)
    return sim::hid_file::fail(sim::ERR_INVALID_USER_BUFFER);
  if (detail_size < need) return sim::hid_file::fail(ERR_INSUFFICIENT_BUFFER);
  std::memcpy(static_cast<char*>(detail) + DEVICE_INTERFACE_DETAIL_PATH, path.c_str(),
              path.size() + 1);
  return true;
}

bool setup_di_destroy_device_info_list(handle set) {
  if (sim::fault("SetupDiDestroyDeviceInfoList")) return false;
  guard g(sim::machine_lock());
  // A second destroy of the same handle fails with ERR_INVALID_HANDLE.
  if (sim::g_info_sets.erase(set) == 0) return sim::hid_file::fail(ERR_INVALID_HANDLE);
  return true;
}

}  // namespace plat
