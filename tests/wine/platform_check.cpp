// The real backend of the platform boundary, run under Wine: each wrapper
// must give the system call's own answer and last-error number, on success
// and on failure, and the records must match the system's layout.
//
// platform.h first: after <windows.h> its constants that share a name with
// a system macro are reachable only as that macro (of the same value).
// clang-format off
#include "platform/platform.h"
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int failures = 0;

// Prints one ok or FAIL line per check and adds failures to the single counter that main turns
// into the exit status.
void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  if (!ok) ++failures;
}

// A failure answer together with the last-error number it left.
void check_error(bool failed, std::uint32_t want_error, const char* what) {
  // The last-error value is read first, ahead of the string building, so it is the one the checked
  // call left behind.
  const std::uint32_t error = plat::get_last_error();
  std::string line = what;
  line += " (error " + std::to_string(error) + ", want " + std::to_string(want_error) + ")";
  // Passes only when the call failed and left exactly the wanted number; a success, or a failure
  // with another number, both count as FAIL.
  check(failed && error == want_error, line.c_str());
}

void errors_and_time() {
  // Set through the wrapper and read back through both the wrapper and GetLastError, so both must
  // use the same per-thread slot.
  plat::set_last_error(1234);
  check(plat::get_last_error() == 1234 && GetLastError() == 1234, "last error round trip");
  const std::uint32_t t0 = plat::tick_count();
  plat::sleep(50);
  // The count moves in steps of about 16 ms.
  const std::uint32_t elapsed = plat::tick_count() - t0;
  // With 50 ms asked and a tick step of about 16 ms, the bound of 30 lets the count land a step
  // short; unsigned subtraction keeps the difference right even if the count wraps past zero.
  check(elapsed >= 30 && elapsed < 5000, "tick_count advances across sleep");
  // The value 0x1230 is not a handle any call here opened.
  check_error(!plat::close_handle(reinterpret_cast<plat::handle>(0x1230)), ERROR_INVALID_HANDLE,
              "close_handle of a bogus handle");
}

// Shared by the main thread and thread_body: the event the thread signals and a flag it sets
// through an interlocked exchange.
struct thread_shared {
  plat::handle event;
  volatile LONG seen;
};

std::uint32_t PLAT_API thread_body(void* arg) {
  auto* s = static_cast<thread_shared*>(arg);
  // The flag is set before the event, so a waiter woken by the event must already see seen as 1.
  InterlockedExchange(&s->seen, 1);
  plat::set_event(s->event);
  return 7;
}

void events_and_threads() {
  // Judging by the waits below, manual is manual-reset and starts unset, while automatic is
  // auto-reset and starts set.
  plat::handle manual = plat::create_event(true, false);
  plat::handle automatic = plat::create_event(false, true);
  check(manual != nullptr && automatic != nullptr, "create_event");
  check(plat::wait_for_single_object(manual, 0) == WAIT_TIMEOUT, "unset event times out (258)");
  check(plat::wait_for_single_object(automatic, 0) == WAIT_OBJECT_0, "set event is signalled");
  // The first successful wait consumed the auto-reset signal, so a second zero-timeout wait times
  // out.
  check(plat::wait_for_single_object(automatic, 0) == WAIT_TIMEOUT, "auto-reset event resets");
  const plat::handle both[] = {manual, automatic};
  // manual is still unset, so a wait for any answers index 1, WAIT_OBJECT_0 + 1, and consumes
  // automatic's signal again.
  check(plat::set_event(automatic) &&
            plat::wait_for_multiple_objects(2, both, false, 0) == WAIT_OBJECT_0 + 1,
        "wait_for_multiple_objects answers the index of the signalled one");
  check(plat::wait_for_single_object(reinterpret_cast<plat::handle>(0x1230), 0) == WAIT_FAILED &&
            plat::get_last_error() == ERROR_INVALID_HANDLE,
        "wait on a bogus handle fails with 6");

  // manual is still unset here, so it serves as the thread's signal.
  thread_shared s{manual, 0};
  std::uint32_t id = 0;
  plat::handle thread = plat::create_thread(thread_body, &s, &id);
  check(thread != nullptr && id != 0, "create_thread answers a handle and an id");
  check(plat::wait_for_single_object(manual, 5000) == WAIT_OBJECT_0 && s.seen == 1,
        "the thread ran with its argument");
  // A thread handle becomes signalled when the thread ends, so the exit code read next is final.
  check(plat::wait_for_single_object(thread, 5000) == WAIT_OBJECT_0, "the thread ended");
  DWORD code = 0;
  check(GetExitCodeThread(thread, &code) && code == 7, "the thread's answer is its exit code");
  check(plat::close_handle(thread) && plat::close_handle(manual) && plat::close_handle(automatic),
        "close_handle");
}

void files_and_overlapped_io() {
  check_error(plat::create_file("C:\\no-such-file.bin", GENERIC_READ, 0, OPEN_EXISTING, 0) ==
                  plat::INVALID_HANDLE,
              ERROR_FILE_NOT_FOUND, "create_file of a missing file answers INVALID_HANDLE, 2");

  // A pipe gives a read that stays pending until cancelled.
  const char* name = "\\\\.\\pipe\\flexnet-platform-check";
  // A single-instance duplex pipe, opened for overlapped use so the client's reads can stay
  // pending.
  HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                   1, 4096, 4096, 0, nullptr);
  plat::handle client =
      plat::create_file(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  check(server != INVALID_HANDLE_VALUE && client != plat::INVALID_HANDLE, "pipe opened");

  plat::overlapped rd{};
  rd.event = plat::create_event(true, false);
  char byte = 0;
  std::uint32_t done = 99;
  // Nothing is in the pipe yet, so the read cannot finish and answers false with 997.
  check_error(!plat::read_file(client, &byte, 1, &done, &rd), ERROR_IO_PENDING,
              "read_file with nothing waiting is pending (997)");
  check_error(!plat::get_overlapped_result(client, &rd, &done, false), ERROR_IO_INCOMPLETE,
              "get_overlapped_result without waiting (996)");
  // The read was issued on this thread, so this call reaches it.
  check(plat::cancel_io(client), "cancel_io of this thread's pending read");
  // Waiting now returns once the cancelled read completes, with 995.
  check_error(!plat::get_overlapped_result(client, &rd, &done, true), ERROR_OPERATION_ABORTED,
              "the cancelled read ends with 995");
  check(plat::cancel_io(client), "cancel_io with nothing pending succeeds");

  // A write from the other end completes the next read.
  DWORD written = 0;
  check(WriteFile(server, "K", 1, &written, nullptr) || GetLastError() == ERROR_IO_PENDING,
        "server writes one byte");
  // The byte is already in the pipe, so the read may finish at once or still go pending; both
  // paths lead to the same check.
  const bool now = plat::read_file(client, &byte, 1, &done, &rd);
  const bool later = !now && plat::get_last_error() == ERROR_IO_PENDING &&
                     plat::get_overlapped_result(client, &rd, &done, true);
  check((now || later) && done == 1 && byte == 'K', "read_file delivers the byte");

  plat::overlapped wr{};
  wr.event = plat::create_event(true, false);
  const char msg[] = "flex";
  // Same two paths as the read: done at once, or pending and then waited for.
  const bool wrote = plat::write_file(client, msg, 4, &done, &wr) ||
                     (plat::get_last_error() == ERROR_IO_PENDING &&
                      plat::get_overlapped_result(client, &wr, &done, true));
  char back[8] = {};
  DWORD got = 0;
  // The server reads synchronously and compares the four bytes of "flex" without its terminator.
  check(wrote && done == 4 && ReadFile(server, back, 4, &got, nullptr) && got == 4 &&
            std::memcmp(back, msg, 4) == 0,
        "write_file reaches the other end");

  plat::close_handle(rd.event);
  plat::close_handle(wr.event);
  plat::close_handle(client);
  CloseHandle(server);
}

void comm_layout() {
  // The flag word is handed over whole; its bits must be where the system's
  // bit-fields are.
  DCB dcb{};
  // fDtrControl is a 2-bit field at bit 4 and fRtsControl a 2-bit field at bit 12, so HANDSHAKE
  // (2) and TOGGLE (3) show up as 2<<4 and 3<<12 in the word.
  dcb.fBinary = 1;
  dcb.fOutxCtsFlow = 1;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  dcb.fAbortOnError = 1;
  plat::comm_dcb mine;
  // Copies sizeof mine bytes out of the system DCB, so the flag word is compared at the offset the
  // system record keeps it.
  std::memcpy(&mine, &dcb, sizeof mine);
  check(mine.flags == (plat::DCB_BINARY | plat::DCB_OUTX_CTS_FLOW | (2u << 4) | (3u << 12) |
                       plat::DCB_ABORT_ON_ERROR),
        "DCB flag bits");
  check_error(!plat::get_comm_state(reinterpret_cast<plat::handle>(0x1230), &mine),
              ERROR_INVALID_HANDLE, "get_comm_state of a bogus handle");
}

void registry() {
  HKEY key = nullptr;
  // The tree is removed first so that "Missing" is absent and the key starts empty.
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\FlexNetTest\\platform-check");
  check(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\FlexNetTest\\platform-check", 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS,
        "test key created");
  // size is the buffer length in bytes; each query writes back the stored size, so it is set to 4
  // again before each call.
  std::uint32_t type = 0, value = 0, size = 4;
  check(plat::reg_query_value(key, "Missing", &type, &value, &size) == ERROR_FILE_NOT_FOUND,
        "reg_query_value of a missing value answers 2");
  const std::uint32_t dword = 0x12345678;
  check(plat::reg_set_value(key, "Word", REG_DWORD, &dword, 4) == ERROR_SUCCESS,
        "reg_set_value of a REG_DWORD");
  size = 4;
  check(plat::reg_query_value(key, "Word", &type, &value, &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == 4 && value == dword,
        "reg_query_value reads it back with its type and size");
  // Six bytes: "hello" and its terminator.
  check(plat::reg_set_value(key, "Text", REG_SZ, "hello", 6) == ERROR_SUCCESS,
        "reg_set_value of a string");
  size = 4;
  // Four bytes are too few for six, so the call answers ERROR_MORE_DATA and writes the size it
  // needs.
  check(plat::reg_query_value(key, "Text", &type, &value, &size) == ERROR_MORE_DATA && size == 6,
        "a longer value answers 234 and its size");
  // size still holds 6 from the previous call; only the null key matters here.
  check(plat::reg_query_value(nullptr, "Word", &type, &value, &size) == ERROR_INVALID_HANDLE,
        "a null key answers 6");
  RegCloseKey(key);
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\FlexNetTest\\platform-check");
}

using hidd_get_hid_guid = void(WINAPI*)(plat::guid*);
using hidd_get_attributes = BOOLEAN(WINAPI*)(HANDLE, plat::hid_attributes*);

void libraries_and_devices() {
  char dir[MAX_PATH];
  const std::uint32_t len = plat::get_system_directory(dir, sizeof dir);
  // The answer is the path's length without its terminator, so it must equal strlen.
  check(len > 0 && len == std::strlen(dir), "get_system_directory answers the path's length");
  check_error(plat::load_library("no-such-library.dll") == nullptr, ERROR_MOD_NOT_FOUND,
              "load_library of a missing library");

  // A full path out of the system directory, so the load takes HID.DLL from there.
  const std::string path = std::string(dir) + "\\HID.DLL";
  plat::module hid = plat::load_library(path.c_str());
  check(hid != nullptr, "load_library of HID.DLL from the system directory");
  if (hid == nullptr) return;
  check_error(plat::get_proc_address(hid, "HidD_NoSuchEntry") == nullptr, ERROR_PROC_NOT_FOUND,
              "get_proc_address of a missing entry point");
  auto get_guid = reinterpret_cast<hidd_get_hid_guid>(
      reinterpret_cast<void (*)()>(plat::get_proc_address(hid, "HidD_GetHidGuid")));
  auto get_attributes = reinterpret_cast<hidd_get_attributes>(
      reinterpret_cast<void (*)()>(plat::get_proc_address(hid, "HidD_GetAttributes")));
  check(get_guid != nullptr && get_attributes != nullptr, "HID entry points found");
  plat::guid g{};
  get_guid(&g);
  check(g.data1 == 0x4D1E55B2, "the HID class GUID");

  plat::handle set =
      plat::setup_di_get_class_devs(&g, plat::DIGCF_PRESENT | plat::DIGCF_DEVICEINTERFACE);
  check(set != plat::INVALID_HANDLE, "setup_di_get_class_devs of the present HID interfaces");
  int interfaces = 0, attributed = 0;
  // Indexes count up until enumeration fails; that failure must carry ERROR_NO_MORE_ITEMS, so
  // check_error is given true and tests only the error number.
  for (std::uint32_t i = 0;; ++i) {
    plat::device_interface_data data{};
    data.size = plat::DEVICE_INTERFACE_DATA_SIZE;
    if (!plat::setup_di_enum_device_interfaces(set, &g, i, &data)) {
      check_error(true, ERROR_NO_MORE_ITEMS, "enumeration ends with 259");
      break;
    }
    ++interfaces;
    std::uint32_t required = 0;
    // Called without a buffer, the detail call only reports the size it needs in required.
    check_error(!plat::setup_di_get_device_interface_detail(set, &data, nullptr, 0, &required),
                ERROR_INSUFFICIENT_BUFFER, "detail without a buffer asks for one (122)");
    char buffer[512] = {};
    // The detail record begins with a 4-byte size field that must hold
    // DEVICE_INTERFACE_DETAIL_SIZE; the path follows at DEVICE_INTERFACE_DETAIL_PATH.
    std::memcpy(buffer, &plat::DEVICE_INTERFACE_DETAIL_SIZE, 4);
    if (required > sizeof buffer ||
        !plat::setup_di_get_device_interface_detail(set, &data, buffer, required, nullptr)) {
      check(false, "detail with a buffer of the asked size");
      continue;
    }
    const char* device_path = buffer + plat::DEVICE_INTERFACE_DETAIL_PATH;
    // Access 0 with both share flags opens the device only for queries such as its attributes,
    // without asking to read or write it.
    plat::handle device =
        plat::create_file(device_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    // An interface that does not open is not counted in attributed, so the final check then fails.
    if (device == plat::INVALID_HANDLE) continue;
    plat::hid_attributes attributes{};
    attributes.size = sizeof attributes;
    if (get_attributes(device, &attributes) && attributes.vendor_id != 0) ++attributed;
    plat::close_handle(device);
  }
  // Passes only if at least one interface exists and every one of them opened and gave a nonzero
  // vendor id.
  check(interfaces > 0 && attributed == interfaces,
        "every present HID interface opens and reports its vendor id");
  check(plat::setup_di_destroy_device_info_list(set), "setup_di_destroy_device_info_list");
  check(plat::free_library(hid), "free_library");
}

void dialogs() {
  // This program has no dialog template 101.
  check(plat::dialog_box_param(GetModuleHandleA(nullptr), 101, nullptr, nullptr, 0) == -1,
        "dialog_box_param without its template answers -1");
}

}  // namespace

int main() {
  // Unbuffered output, so each line is written as soon as its check runs.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  errors_and_time();
  events_and_threads();
  files_and_overlapped_io();
  comm_layout();
  registry();
  libraries_and_devices();
  dialogs();
  std::printf("%d failure(s)\n", failures);
  // Exits with 1 on any failure, so a calling script sees the outcome in the exit status.
  return failures == 0 ? 0 : 1;
}
