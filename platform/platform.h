// The one boundary between the drivers and the operating system.
//
// Each function stands for exactly one system call and keeps that call's
// success/failure value and last-error meaning, so that the driver code can
// latch the failing call's location right after it. Two backends implement
// this header: win32/ (the real API, built into the DLLs) and sim/ (a
// simulated machine for native tests and the demo).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define PLAT_API __stdcall
#else
#define PLAT_API
#endif

namespace plat {

// A word as the host passes it: 32 bits on the real target, pointer-wide
// natively so that pointers survive the same dispatch code in 64-bit tests.
using host_word = std::uintptr_t;

using handle = void*;   // kernel object (file, event, thread, device set)
using module = void*;   // loaded library
using window = void*;   // window handle
using reg_key = void*;  // registry key opened by the host

inline handle const INVALID_HANDLE = reinterpret_cast<handle>(~std::uintptr_t{0});

// ---- system error numbers the drivers or the sim use -----------------------
enum : std::uint32_t {
  ERR_SUCCESS = 0,
  ERR_FILE_NOT_FOUND = 2,
  ERR_ACCESS_DENIED = 5,
  ERR_INVALID_HANDLE = 6,
  ERR_NOT_ENOUGH_MEMORY = 8,
  ERR_NOT_READY = 21,
  ERR_GEN_FAILURE = 31,
  ERR_NOT_SUPPORTED = 50,
  ERR_BROKEN_PIPE = 109,
  ERR_INVALID_PARAMETER = 87,
  ERR_MOD_NOT_FOUND = 126,
  ERR_PROC_NOT_FOUND = 127,
  ERR_MORE_DATA = 234,
  ERR_NO_MORE_ITEMS = 259,
  ERR_OPERATION_ABORTED = 995,
  ERR_IO_INCOMPLETE = 996,
  ERR_IO_PENDING = 997,
  ERR_INSUFFICIENT_BUFFER = 122,
  ERR_DEVICE_NOT_CONNECTED = 1167,
  ERR_TIMEOUT = 1460,
};

// ---- errors, time, threads, events -----------------------------------------
std::uint32_t get_last_error();
void set_last_error(std::uint32_t error);
void sleep(std::uint32_t ms);
std::uint32_t tick_count();  // milliseconds, wraps like GetTickCount
// A named point between two steps whose order matters to another thread. No
// system call: the real machine runs straight through; the simulated one may
// hold the caller there for a test (sim::hold_next_call).
void pause_point(const char* where);

bool close_handle(handle h);

handle create_event(bool manual_reset, bool initially_set);  // null on failure
bool set_event(handle event);

enum : std::uint32_t {
  WAIT_OBJECT_0 = 0,
  WAIT_TIMEOUT = 258,
  WAIT_FAILED = 0xFFFFFFFFu,
  INFINITE = 0xFFFFFFFFu,
};
std::uint32_t wait_for_single_object(handle h, std::uint32_t ms);
std::uint32_t wait_for_multiple_objects(std::uint32_t count, const handle* handles, bool wait_all,
                                        std::uint32_t ms);

using thread_proc = std::uint32_t(PLAT_API*)(void* arg);
handle create_thread(thread_proc proc, void* arg, std::uint32_t* thread_id);  // null on failure

// A lock between the threads of this process: a critical section on Windows,
// and, like one, taken again by the thread that holds it without blocking.
// Ready from construction, so a static one serves from library load on.
class mutex {
 public:
  mutex();
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  void lock();
  void unlock();

 private:
  alignas(8) unsigned char storage_[64];
};

class lock_guard {
 public:
  explicit lock_guard(mutex& m) : m_(m) { m_.lock(); }
  ~lock_guard() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex& m_;
};

// Wakes one waiting thread, or the next one to wait if none waits yet: an
// unnamed auto-reset event on Windows. Ready from construction like mutex, so
// a static one serves from library load on and costs no handle of a run.
// Should the system refuse it the event, wait() still returns after ms.
class wakeup {
 public:
  wakeup();
  ~wakeup();
  wakeup(const wakeup&) = delete;
  wakeup& operator=(const wakeup&) = delete;
  void set();
  // True when woken, false when ms passed first.
  bool wait(std::uint32_t ms);

 private:
  alignas(8) unsigned char storage_[128];
};

// ---- files and overlapped I/O ----------------------------------------------
enum : std::uint32_t {
  GENERIC_READ = 0x80000000u,
  GENERIC_WRITE = 0x40000000u,
  FILE_SHARE_READ = 1,
  FILE_SHARE_WRITE = 2,
  OPEN_EXISTING = 3,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  FILE_FLAG_OVERLAPPED = 0x40000000u,
};

// Laid out like the system's OVERLAPPED record.
struct overlapped {
  std::uintptr_t internal;
  std::uintptr_t internal_high;
  std::uint32_t offset;
  std::uint32_t offset_high;
  handle event;
};

// Security attributes and template are never used by the drivers.
handle create_file(const char* name, std::uint32_t access, std::uint32_t share,
                   std::uint32_t creation, std::uint32_t flags);
bool read_file(handle h, void* buffer, std::uint32_t size, std::uint32_t* done, overlapped* ov);
bool write_file(handle h, const void* buffer, std::uint32_t size, std::uint32_t* done,
                overlapped* ov);
bool get_overlapped_result(handle h, overlapped* ov, std::uint32_t* done, bool wait);
// Cancels the I/O on h that the calling thread started (all Windows versions).
bool cancel_io(handle h);

// ---- serial communications -------------------------------------------------
// Laid out like the system's DCB (28 bytes); the flag word is kept whole
// because the drivers treat it by bit position.
struct comm_dcb {
  std::uint32_t length;
  std::uint32_t baud_rate;
  std::uint32_t flags;
  std::uint16_t reserved;
  std::uint16_t xon_lim;
  std::uint16_t xoff_lim;
  std::uint8_t byte_size;
  std::uint8_t parity;
  std::uint8_t stop_bits;
  char xon_char;
  char xoff_char;
  char error_char;
  char eof_char;
  char evt_char;
  std::uint16_t reserved1;
};
static_assert(sizeof(comm_dcb) == 28, "DCB is 28 bytes");

// Bits of comm_dcb::flags.
enum : std::uint32_t {
  DCB_BINARY = 1u << 0,
  DCB_PARITY = 1u << 1,
  DCB_OUTX_CTS_FLOW = 1u << 2,
  DCB_OUTX_DSR_FLOW = 1u << 3,
  DCB_DTR_CONTROL_MASK = 3u << 4,
  DCB_DSR_SENSITIVITY = 1u << 6,
  DCB_TX_CONTINUE_ON_XOFF = 1u << 7,
  DCB_OUTX = 1u << 8,
  DCB_INX = 1u << 9,
  DCB_ERROR_CHAR = 1u << 10,
  DCB_NULL = 1u << 11,
  DCB_RTS_CONTROL_MASK = 3u << 12,
  DCB_ABORT_ON_ERROR = 1u << 14,
};

struct comm_timeouts {
  std::uint32_t read_interval;
  std::uint32_t read_total_multiplier;
  std::uint32_t read_total_constant;
  std::uint32_t write_total_multiplier;
  std::uint32_t write_total_constant;
};

// The two queue counts of the system's COMSTAT; the status bits are not used.
struct comm_stat {
  std::uint32_t in_queue;
  std::uint32_t out_queue;
};

enum : std::uint32_t {
  SETRTS = 3,
  CLRRTS = 4,
  SETDTR = 5,
  CLRDTR = 6,
  PURGE_TXABORT = 1,
  PURGE_RXABORT = 2,
  PURGE_TXCLEAR = 4,
  PURGE_RXCLEAR = 8,
  MS_CTS_ON = 0x10,
  NOPARITY = 0,
  ONESTOPBIT = 0,
};

bool get_comm_state(handle h, comm_dcb* dcb);
bool set_comm_state(handle h, const comm_dcb* dcb);
bool set_comm_timeouts(handle h, const comm_timeouts* timeouts);
bool setup_comm(handle h, std::uint32_t in_queue, std::uint32_t out_queue);
bool escape_comm_function(handle h, std::uint32_t function);
bool purge_comm(handle h, std::uint32_t flags);
bool clear_comm_error(handle h, std::uint32_t* errors, comm_stat* stat);
bool get_comm_modem_status(handle h, std::uint32_t* status);

// ---- registry ----------------------------------------------------------------
enum : std::uint32_t { REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4, REG_QWORD = 11 };
// Answer an error status (0 on success) like RegQueryValueExA/RegSetValueExA.
std::int32_t reg_query_value(reg_key key, const char* name, std::uint32_t* type, void* data,
                             std::uint32_t* size);
std::int32_t reg_set_value(reg_key key, const char* name, std::uint32_t type, const void* data,
                           std::uint32_t size);

// ---- libraries -----------------------------------------------------------------
// Writes the system directory into buf; answers its length, 0 on failure.
std::uint32_t get_system_directory(char* buf, std::uint32_t size);
module load_library(const char* path);  // null on failure
void* get_proc_address(module m, const char* name);
bool free_library(module m);

// ---- device setup and HID -------------------------------------------------------
struct guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

// Laid out like SP_DEVICE_INTERFACE_DATA.
struct device_interface_data {
  std::uint32_t size;
  guid class_guid;
  std::uint32_t flags;
  std::uintptr_t reserved;
};
// The size field value the system expects in SP_DEVICE_INTERFACE_DATA and in
// the fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_A (28 and 5 in a 32-bit
// process).
constexpr std::uint32_t DEVICE_INTERFACE_DATA_SIZE = sizeof(device_interface_data);
constexpr std::uint32_t DEVICE_INTERFACE_DETAIL_SIZE = sizeof(void*) == 4 ? 5 : 8;
// Offset of the zero-terminated path inside the detail record.
constexpr std::size_t DEVICE_INTERFACE_DETAIL_PATH = 4;

enum : std::uint32_t { DIGCF_PRESENT = 2, DIGCF_DEVICEINTERFACE = 0x10 };

handle setup_di_get_class_devs(const guid* class_guid,
                               std::uint32_t flags);  // INVALID_HANDLE on failure
bool setup_di_enum_device_interfaces(handle set, const guid* class_guid, std::uint32_t index,
                                     device_interface_data* data);
bool setup_di_get_device_interface_detail(handle set, device_interface_data* data, void* detail,
                                          std::uint32_t detail_size, std::uint32_t* required);
bool setup_di_destroy_device_info_list(handle set);

// Laid out like HIDD_ATTRIBUTES.
struct hid_attributes {
  std::uint32_t size;
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::uint16_t version_number;
};

// The HID.DLL entry points, resolved by name at run time.
using hidd_get_hid_guid_fn = void(PLAT_API*)(guid* hid_guid);
using hidd_get_attributes_fn = std::uint8_t(PLAT_API*)(handle device, hid_attributes* attributes);
using hidd_set_feature_fn = std::uint8_t(PLAT_API*)(handle device, void* report,
                                                    std::uint32_t length);

// ---- dialogs and message box -----------------------------------------------------
// The driver library's own module, where its dialog templates live: set
// once as the library loads (DllMain on Windows), null on the simulated
// machine.
extern module library_module;

using dialog_proc = std::intptr_t(PLAT_API*)(window dialog, std::uint32_t message,
                                             std::uintptr_t wparam, std::intptr_t lparam);

enum : std::uint32_t {
  WM_INITDIALOG = 0x0110,
  WM_COMMAND = 0x0111,
  CB_ADDSTRING = 0x0143,
  CB_GETCOUNT = 0x0146,
  CB_GETCURSEL = 0x0147,
  CB_SETCURSEL = 0x014E,
  BST_UNCHECKED = 0,
  BST_CHECKED = 1,
  IDOK = 1,
  IDCANCEL = 2,
  MB_OK = 0,
  MB_ICONEXCLAMATION = 0x30,
};

// Answers the dialog's end result, or -1 when the dialog cannot be created.
std::intptr_t dialog_box_param(module m, int template_id, window parent, dialog_proc proc,
                               std::intptr_t param);
bool end_dialog(window dialog, std::intptr_t result);
std::intptr_t send_dlg_item_message(window dialog, int id, std::uint32_t message,
                                    std::uintptr_t wparam, std::intptr_t lparam);
std::uint32_t get_dlg_item_text(window dialog, int id, char* buf, int size);
bool set_dlg_item_text(window dialog, int id, const char* text);
bool set_window_text(window w, const char* text);
bool check_dlg_button(window dialog, int id, std::uint32_t state);
std::uint32_t is_dlg_button_checked(window dialog, int id);
int message_box(window owner, const char* text, const char* caption, std::uint32_t type);

}  // namespace plat
