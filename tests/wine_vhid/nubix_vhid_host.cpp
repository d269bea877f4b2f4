// nubix_vhid_host <Nubix.dll> <vmodem.exe> <command> [args]: drives the real
// Nubix DLL under Wine against the virtual Nubix modem, as the FlexNet host
// would, and prints what it saw as key=value lines. At the points where the
// modem has to act, it runs the modem's controller (vmodem.exe) and passes its
// output on as "modem: ..." lines.
//
//   connect [NAME=VALUE...]  op_init with these settings in the key, a receive
//                            thread, and op_exit once the mode report is there
//   first-send               op_send twice before any op_receive
//   receive CHANNEL          a status report and a received frame
//   unplug                   the modem unplugged and plugged in again while the
//                            receive thread waits; no other host call meanwhile
//   exit                     op_exit while the receive thread waits
//   tworx N                  a host fault: a second receive thread beside the
//                            first; N frames from the modem, one every 11 ms, each
//                            answered once
//   session N                N frames to an echoing station, an unplug and a
//                            replug, N frames more; the echoes matched
//   idle SECONDS             scripts/bench.sh: CPU time of op_receive polling
//                            with no traffic
//   latency N MS LENGTH      scripts/bench.sh: N frames of LENGTH bytes from the
//                            modem, one every MS, stamped as op_receive returns
//
// Every command also prints the process's threads and handles before op_init
// and after op_exit, the settings key after op_exit, and what the DLL asked of
// setupapi and CreateFileA (seen through its import table).
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/locations.h"
#include "tests/wine_vhid/modem_controller.h"
#include "tools/hoststub/bench_probe.h"
#include "tools/hoststub/driver_host.h"
#include "tools/hoststub/process_counts.h"
#include "tools/hoststub/settings_key.h"
// After windows.h, which driver_host.h brings in.
#include <setupapi.h>

namespace {

driver_host host;

bool wait_until(bool (*done)(), double timeout_ms) {
  const double start = now_ms();
  while (!done()) {
    if (now_ms() - start > timeout_ms) return false;
    Sleep(2);
  }
  return true;
}

// ---- the DLL's system calls, seen through its import table ----------------------

std::atomic<unsigned> class_devs_calls{0};
// Interface indices the DLL asked for, and which of them there was none at.
constexpr int MAX_SEEN = 256;
std::atomic<int> enum_count{0};
int enum_index[MAX_SEEN];
bool enum_found[MAX_SEEN];
std::atomic<int> open_count{0};
std::string open_path[MAX_SEEN];
bool open_ok[MAX_SEEN];

decltype(&SetupDiGetClassDevsA) real_class_devs;
decltype(&SetupDiEnumDeviceInterfaces) real_enum_interfaces;
decltype(&CreateFileA) real_create_file;

HDEVINFO WINAPI seen_class_devs(const GUID* guid, PCSTR enumerator, HWND parent, DWORD flags) {
  class_devs_calls.fetch_add(1);
  return real_class_devs(guid, enumerator, parent, flags);
}

BOOL WINAPI seen_enum_interfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  const BOOL ok = real_enum_interfaces(set, info, guid, index, data);
  const DWORD error = GetLastError();
  const int n = enum_count.fetch_add(1);
  if (n < MAX_SEEN) {
    enum_index[n] = static_cast<int>(index);
    enum_found[n] = ok != FALSE;
  }
  SetLastError(error);
  return ok;
}

HANDLE WINAPI seen_create_file(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                               DWORD creation, DWORD flags, HANDLE templ) {
  const HANDLE h = real_create_file(name, access, share, sa, creation, flags, templ);
  const DWORD error = GetLastError();
  const int n = open_count.fetch_add(1);
  if (n < MAX_SEEN) {
    open_path[n] = name;
    open_ok[n] = h != INVALID_HANDLE_VALUE;
  }
  SetLastError(error);
  return h;
}

// Replaces the address the module imports for dll!function; answers the old
// one, or null when the module does not import it by name.
void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    if (d->OriginalFirstThunk == 0) return nullptr;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old_protect;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                          &old_protect))
        return nullptr;
      void* old = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<DWORD_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old_protect, &old_protect);
      return old;
    }
  }
  return nullptr;
}

template <typename F>
bool watch(const char* dll, const char* function, F replacement, F* real) {
  *real = reinterpret_cast<F>(
      patch_import(host.module, dll, function, reinterpret_cast<void*>(replacement)));
  if (*real == nullptr) std::printf("error=the DLL imports no %s!%s\n", dll, function);
  return *real != nullptr;
}

bool watch_dll() {
  return watch("setupapi.dll", "SetupDiGetClassDevsA", seen_class_devs, &real_class_devs) &&
         watch("setupapi.dll", "SetupDiEnumDeviceInterfaces", seen_enum_interfaces,
               &real_enum_interfaces) &&
         watch("kernel32.dll", "CreateFileA", seen_create_file, &real_create_file);
}

void print_seen() {
  std::printf("discoveries=%u\n", class_devs_calls.load());
  const int enums = enum_count.load() < MAX_SEEN ? enum_count.load() : MAX_SEEN;
  std::printf("enum=");
  for (int i = 0; i < enums; ++i)
    std::printf("%s%d%s", i != 0 ? "," : "", enum_index[i], enum_found[i] ? "" : "-none");
  std::printf("\n");
  const int opens = open_count.load() < MAX_SEEN ? open_count.load() : MAX_SEEN;
  for (int i = 0; i < opens; ++i)
    std::printf("open.%d=%s %s\n", i, open_ok[i] ? "ok" : "failed", open_path[i].c_str());
}

// ---- threads and handles of this process -----------------------------------------

// GetProcessHandleCount answers 0 under Wine (8.0); the system's handle table,
// which both Wine and Windows give out, is counted instead.
unsigned handle_count() {
  using query_fn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  struct entry {
    ULONG process_id;
    BYTE object_type;
    BYTE flags;
    USHORT value;
    void* object;
    ACCESS_MASK access;
  };
  constexpr ULONG SYSTEM_HANDLE_INFORMATION = 16;
  constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);
  static const auto query = reinterpret_cast<query_fn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<ULONG> buffer(1 << 14);
  LONG status;
  while ((status = query(SYSTEM_HANDLE_INFORMATION, buffer.data(),
                         static_cast<ULONG>(buffer.size() * sizeof(ULONG)), nullptr)) ==
         STATUS_INFO_LENGTH_MISMATCH)
    buffer.resize(buffer.size() * 2);
  if (status != 0) return 0;
  const auto* entries = reinterpret_cast<const entry*>(buffer.data() + 1);
  unsigned n = 0;
  for (ULONG i = 0; i < buffer[0]; ++i)
    if (entries[i].process_id == GetCurrentProcessId()) ++n;
  return n;
}

// Printed while a connection is open: the counts must see its reader thread
// and its handles, or their agreement after op_exit would prove nothing.
void print_counts_connected() {
  std::printf("threads_connected=%u\nhandles_connected=%u\n", process_thread_count(),
              handle_count());
}

// ---- the host's receive thread --------------------------------------------------------

struct receive_call {
  double start_ms, end_ms;
  bool frame;
  unsigned discoveries;
};
constexpr int MAX_CALLS = 8192;
receive_call calls[MAX_CALLS];
std::atomic<int> call_count{0};
// Frames as they were handed over, copied before the next call.
constexpr int MAX_FRAMES = 256;
host_frame frames[MAX_FRAMES];
std::atomic<int> frame_count{0};
std::atomic<bool> receive_stop{false};
HANDLE receive_thread = nullptr;
// A second receive thread (tworx), stopped with the first.
HANDLE second_receive_thread = nullptr;
// Set before the receive thread starts; read once it has ended.
stream_tally* bench_tally = nullptr;

DWORD WINAPI receive_loop(void*) {
  for (;;) {
    receive_call c{};
    const unsigned d0 = class_devs_calls.load();
    c.start_ms = now_ms();
    const auto* f = driver_pointer<host_frame>(driver_call(host, CODE_RECEIVE));
    c.end_ms = now_ms();
    c.discoveries = class_devs_calls.load() - d0;
    c.frame = f != nullptr;
    if (f != nullptr && bench_tally != nullptr) bench_tally->frame(f->data, f->length);
    if (f != nullptr) {
      const int n = frame_count.load();
      frames[n % MAX_FRAMES] = *f;
      frame_count.store(n + 1);
    }
    const int k = call_count.load();
    if (k < MAX_CALLS) calls[k] = c;
    call_count.store(k + 1);
    // As the host does: after op_exit, calls go on until one answers null.
    if (f == nullptr && receive_stop.load()) return 0;
  }
}

void start_receiving() {
  receive_thread = CreateThread(nullptr, 0, receive_loop, nullptr, 0, nullptr);
}

// ---- start and stop -------------------------------------------------------------------

HKEY settings = nullptr;
unsigned threads_before = 0, handles_before = 0;

bool start(const char* key_name, std::uint32_t channel, const std::vector<std::string>& values) {
  if (modem("reset flow paced") != 0) return false;
  std::string error;
  settings = settings_key_fresh(key_name, &error);
  if (settings == nullptr) {
    std::printf("error=%s\n", error.c_str());
    return false;
  }
  for (const std::string& v : values) {
    const std::size_t eq = v.find('=');
    if (eq == std::string::npos) return false;
    const DWORD value = std::strtoul(v.c_str() + eq + 1, nullptr, 0);
    RegSetValueExA(settings, v.substr(0, eq).c_str(), 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  threads_before = process_thread_count();
  handles_before = handle_count();
  std::printf("init=%lu\n", static_cast<unsigned long>(
                                driver_call(host, CODE_INIT, channel, 0, key_word(settings))));
  return true;
}

// op_exit as the host calls it, from a thread other than the receive thread.
void stop() {
  receive_stop.store(true);
  const int calls_before = call_count.load();
  const double t0 = now_ms();
  std::printf("exit=%lu\n",
              static_cast<unsigned long>(driver_call(host, CODE_EXIT, 0, key_word(settings))));
  const double t1 = now_ms();
  std::printf("exit_ms=%.0f\n", t1 - t0);
  if (receive_thread != nullptr) {
    const bool ended = WaitForSingleObject(receive_thread, 5000) == WAIT_OBJECT_0;
    std::printf("receive_thread_ended=%d\n", ended ? 1 : 0);
    CloseHandle(receive_thread);
    receive_thread = nullptr;
    if (second_receive_thread != nullptr) {
      const bool second = WaitForSingleObject(second_receive_thread, 5000) == WAIT_OBJECT_0;
      std::printf("second_receive_thread_ended=%d\n", second ? 1 : 0);
      CloseHandle(second_receive_thread);
      second_receive_thread = nullptr;
    }
    // The call that was waiting when op_exit began.
    const int n = call_count.load();
    if (n > calls_before && calls_before < MAX_CALLS) {
      const receive_call& c = calls[n - 1 < MAX_CALLS ? n - 1 : MAX_CALLS - 1];
      std::printf("receive_at_exit=%s\nreceive_null_after_exit_ms=%.0f\n",
                  c.frame ? "frame" : "null", c.end_ms - t0);
    }
  }
  const double t2 = now_ms();
  std::printf("receive_after_exit=%s\n", driver_call(host, CODE_RECEIVE) != 0 ? "frame" : "null");
  std::printf("receive_after_exit_ms=%.0f\n", now_ms() - t2);
  std::printf("threads_before=%u\nthreads_after=%u\n", threads_before, process_thread_count());
  std::printf("handles_before=%u\nhandles_after=%u\n", handles_before, handle_count());
  settings_key_print(settings, "reg.");
  DWORD debug = 0, size = sizeof debug;
  RegQueryValueExA(settings, "Debug", nullptr, nullptr, reinterpret_cast<BYTE*>(&debug), &size);
  const char* where = nubix_location_name(debug);
  std::printf("debug.location=%s\ndebug.error=%lu\n", where != nullptr ? where : "none",
              debug & 0xFFFF);
  RegCloseKey(settings);
  print_seen();
}

void print_frame(const char* name, const host_frame& f) {
  std::printf("%s.length=%d\n%s.channel=%u\n%s.txdelay=%u\n%s.data=", name, f.length, name,
              f.channel, name, f.txdelay, name);
  for (int i = 0; i < f.length && i < HOST_FRAME_DATA; ++i) std::printf("%02X", f.data[i]);
  std::printf("\n");
}

bool frame_arrived() { return frame_count.load() > 0; }
bool two_frames_arrived() { return frame_count.load() > 1; }

// ---- commands ---------------------------------------------------------------------------

int cmd_connect(int argc, char** argv) {
  if (!start("NubixVhidConnect", 0, std::vector<std::string>(argv, argv + argc))) return 2;
  start_receiving();
  modem("wait-modes 1 5000 modes");
  print_counts_connected();
  std::printf("state=%lu\n", static_cast<unsigned long>(driver_call(host, CODE_CHANNEL_STATE, 0)));
  stop();
  return 0;
}

int cmd_first_send(int, char**) {
  if (!start("NubixVhidFirstSend", 0, {"Mode=3", "TxD9600=12", "TxD4800=16", "TxD1200=25"}))
    return 2;
  for (const char* name : {"send1", "send2"}) {
    auto* f = reinterpret_cast<host_frame*>(
        static_cast<std::uintptr_t>(driver_call(host, CODE_TX_BUFFER, 0)));
    if (f == nullptr) {
      std::printf("%s.tx_buffer=null\n", name);
      continue;
    }
    f->length = 3;
    f->txdelay = 25;
    std::memcpy(f->data, "abc", 3);
    std::printf("%s=%lu\n", name, static_cast<unsigned long>(driver_call(host, CODE_SEND)));
  }
  print_counts_connected();
  stop();
  modem("frames 2 2000 log");
  return 0;
}

// A frame that the modem sends cut into reports; C0 and DB in the data must
// travel escaped.
const char* const RX_FRAME_1 = "9C94A6A860406096A88484A0A66103F0C0DBDBDC746573742031";
const char* const RX_FRAME_2 = "9C94A6A860406096A88484A0A66103F0746573742032";

int cmd_receive(int argc, char** argv) {
  const std::uint32_t channel = argc > 0 ? std::strtoul(argv[0], nullptr, 0) : 0;
  if (!start("NubixVhidReceive", channel, {})) return 2;
  start_receiving();
  // The mode report follows the reader thread's start: from then on the
  // driver's read handle takes every report.
  modem("wait-modes 1 5000");
  std::printf("state_connected=%lu\n",
              static_cast<unsigned long>(driver_call(host, CODE_CHANNEL_STATE, channel)));
  modem("status 7 0x0C");
  const double t0 = now_ms();
  unsigned long state = 0;
  while (now_ms() - t0 < 3000) {
    state = driver_call(host, CODE_CHANNEL_STATE, channel);
    if (state == 0x30) break;
    Sleep(2);
  }
  std::printf("state_after_status=%lu\nstate_after_status_ms=%.0f\n", state, now_ms() - t0);
  modem(std::string("inject ") + RX_FRAME_1);
  if (wait_until(frame_arrived, 3000)) print_frame("frame", frames[0]);
  print_counts_connected();
  const auto* stats = driver_pointer<driver_stats>(driver_call(host, CODE_STATISTICS, channel, 0));
  if (stats != nullptr)
    std::printf("rx_frames=%lu\n", static_cast<unsigned long>(stats->rx_frames));
  stop();
  return 0;
}

int cmd_unplug(int, char**) {
  if (!start("NubixVhidUnplug", 0, {})) return 2;
  start_receiving();
  modem("wait-modes 1 5000 status 7 0x0C");
  modem(std::string("inject ") + RX_FRAME_1);
  if (!wait_until(frame_arrived, 3000)) std::printf("error=no frame before the unplug\n");
  const int calls_connected = call_count.load();
  const double unplug_at = now_ms();
  modem("unplug");
  const double unplugged_at = now_ms();
  // Half a second of an absent modem: the receive thread goes on calling.
  Sleep(500);
  const int calls_unplugged = call_count.load();
  modem("replug wait-modes 1 5000");
  const double replugged_at = now_ms();
  modem(std::string("inject ") + RX_FRAME_2);
  const bool resumed = wait_until(two_frames_arrived, 3000);
  std::printf("unplug_command_ms=%.0f\nreplug_command_ms=%.0f\n", unplugged_at - unplug_at,
              replugged_at - (unplugged_at + 500));
  if (resumed) print_frame("frame2", frames[1]);
  print_counts_connected();

  // The calls from the one that waited at the unplug to the one that got the
  // frame after the replug.
  const int last = call_count.load() < MAX_CALLS ? call_count.load() : MAX_CALLS;
  int nulls = 0, null_with_one = 0, most = 0, frames_seen = 0;
  double first_null_ms = -1;
  for (int i = calls_connected; i < last; ++i) {
    const receive_call& c = calls[i];
    if (static_cast<int>(c.discoveries) > most) most = static_cast<int>(c.discoveries);
    if (c.frame) {
      ++frames_seen;
      continue;
    }
    ++nulls;
    if (c.discoveries == 1) ++null_with_one;
    if (first_null_ms < 0) first_null_ms = c.end_ms - unplug_at;
  }
  std::printf("first_null_ms=%.0f\nnull_calls=%d\nnull_calls_one_discovery=%d\n", first_null_ms,
              nulls, null_with_one);
  // Negative when the null came before the unplug command had returned.
  std::printf("first_null_after_command_ms=%.0f\n", first_null_ms - (unplugged_at - unplug_at));
  std::printf("null_calls_while_unplugged=%d\n", calls_unplugged - calls_connected);
  std::printf("most_discoveries_in_a_call=%d\nframes_after_unplug=%d\n", most, frames_seen);
  stop();
  modem("log");
  return 0;
}

int cmd_exit(int, char**) {
  if (!start("NubixVhidExit", 0, {})) return 2;
  start_receiving();
  modem("wait-modes 1 5000 wait-reader 5000");
  // The receive call under way now waits in its 10 ms polls.
  Sleep(100);
  print_counts_connected();
  stop();
  return 0;
}

// Two threads call op_receive. What an answer holds is not looked at: the
// other thread's next call may already be filling the one record.
std::atomic<int> tworx_answers{0};
constexpr std::uint32_t TWORX_CHANNEL = 200;

DWORD WINAPI tworx_loop(void*) {
  for (;;) {
    const auto* f = driver_pointer<host_frame>(driver_call(host, CODE_RECEIVE, TWORX_CHANNEL));
    if (f == nullptr) {
      if (receive_stop.load()) return 0;
      continue;
    }
    tworx_answers.fetch_add(1);
  }
}

int cmd_tworx(int argc, char** argv) {
  const int n = argc > 0 ? std::atoi(argv[0]) : 20;
  if (!start("NubixVhidTwoReceivers", TWORX_CHANNEL, {})) return 2;
  receive_thread = CreateThread(nullptr, 0, tworx_loop, nullptr, 0, nullptr);
  second_receive_thread = CreateThread(nullptr, 0, tworx_loop, nullptr, 0, nullptr);
  modem("wait-modes 1 5000");
  // A stream of frames, one every 11 ms (the driver returns one a poll step):
  // a new one often arrives while a call is inside.
  modem("stream " + std::to_string(n) + " 11 20");
  const int sent = n;
  const double t0 = now_ms();
  while (tworx_answers.load() < sent && now_ms() - t0 < 10000) Sleep(2);
  // An answer twice would come now.
  Sleep(200);
  print_counts_connected();
  std::printf("sent=%d\nanswered=%d\n", sent, tworx_answers.load());
  stop();
  return 0;
}

// A modem that stops taking output reports: op_send gives the write up within
// about a second, and the next op_send after the modem takes reports again
// reconnects (the mode report again) and sends.
int cmd_stall(int, char**) {
  if (!start("NubixVhidStall", 0, {})) return 2;
  start_receiving();
  modem("wait-modes 1 5000 wait-reader 5000");
  auto send_abc = [](const char* name) {
    auto* f = reinterpret_cast<host_frame*>(
        static_cast<std::uintptr_t>(driver_call(host, CODE_TX_BUFFER, 0)));
    if (f == nullptr) {
      std::printf("%s.tx_buffer=null\n", name);
      return;
    }
    f->length = 3;
    f->txdelay = 25;
    std::memcpy(f->data, "abc", 3);
    const double t0 = now_ms();
    std::printf("%s=%lu\n", name, static_cast<unsigned long>(driver_call(host, CODE_SEND)));
    std::printf("%s_ms=%.0f\n", name, now_ms() - t0);
  };
  send_abc("send1");
  modem("stall-out 1");
  send_abc("send_stalled");
  modem("state");
  modem("stall-out 0");
  send_abc("send_after");
  modem("wait-modes 2 5000 state");
  print_counts_connected();
  stop();
  modem("frames 2 2000");
  return 0;
}

// ---- session: frames to an echoing station, with an unplug on the way ---------------

// An AX.25 UI frame from NUBIX to ECHO with the given text.
std::vector<std::uint8_t> ui_frame(const std::string& text) {
  std::vector<std::uint8_t> f;
  auto address = [&f](const char* call, bool last) {
    for (int i = 0; i < 6; ++i) {
      const char c = *call != '\0' ? *call++ : ' ';
      f.push_back(static_cast<std::uint8_t>(c << 1));
    }
    f.push_back(static_cast<std::uint8_t>(0x60 | (last ? 1 : 0)));
  };
  address("ECHO", false);
  address("NUBIX", true);
  f.push_back(0x03);  // UI
  f.push_back(0xF0);  // no layer 3
  f.insert(f.end(), text.begin(), text.end());
  return f;
}

bool same_frame(const host_frame& f, const std::vector<std::uint8_t>& data) {
  return f.length == static_cast<int>(data.size()) &&
         std::memcmp(f.data, data.data(), data.size()) == 0;
}

int seen_frames = 0;  // received frames already looked at

// The next received frame within timeout_ms, or false.
bool next_frame(double timeout_ms, host_frame* out) {
  const double start = now_ms();
  while (frame_count.load() <= seen_frames) {
    if (now_ms() - start > timeout_ms) return false;
    Sleep(1);
  }
  *out = frames[seen_frames++ % MAX_FRAMES];
  return true;
}

struct phase_result {
  unsigned sent = 0, echoed = 0, wrong = 0;
  double rtt_sum = 0, rtt_min = 0, rtt_max = 0;
};

// Sends frames first..first+count-1 one after another, each once its
// predecessor's echo is back or given up for; an op_send that answers 0
// counts as not sent.
phase_result send_and_match(unsigned first, unsigned count, unsigned total) {
  phase_result r;
  for (unsigned k = first; k < first + count; ++k) {
    char text[64];
    std::snprintf(text, sizeof text, "session frame %u of %u", k, total);
    const std::vector<std::uint8_t> data = ui_frame(text);
    auto* f = reinterpret_cast<host_frame*>(
        static_cast<std::uintptr_t>(driver_call(host, CODE_TX_BUFFER, 0)));
    if (f == nullptr) continue;
    f->length = static_cast<std::int16_t>(data.size());
    f->txdelay = 25;
    std::memcpy(f->data, data.data(), data.size());
    const double t0 = now_ms();
    if (driver_call(host, CODE_SEND) == 0) continue;
    ++r.sent;
    host_frame back;
    while (next_frame(2000, &back)) {
      if (!same_frame(back, data)) {
        ++r.wrong;
        continue;
      }
      const double rtt = now_ms() - t0;
      ++r.echoed;
      r.rtt_sum += rtt;
      if (r.echoed == 1 || rtt < r.rtt_min) r.rtt_min = rtt;
      if (rtt > r.rtt_max) r.rtt_max = rtt;
      break;
    }
  }
  return r;
}

void print_phase(const char* name, const phase_result& r) {
  std::printf("%s.sent=%u\n%s.echoed=%u\n%s.wrong=%u\n", name, r.sent, name, r.echoed, name,
              r.wrong);
  std::printf("%s.rtt_min_ms=%.1f\n%s.rtt_avg_ms=%.1f\n%s.rtt_max_ms=%.1f\n", name, r.rtt_min, name,
              r.echoed != 0 ? r.rtt_sum / r.echoed : 0.0, name, r.rtt_max);
}

bool null_since(double t) {
  const int n = call_count.load() < MAX_CALLS ? call_count.load() : MAX_CALLS;
  for (int i = n - 1; i >= 0 && calls[i].end_ms >= t; --i)
    if (!calls[i].frame) return true;
  return false;
}

int cmd_session(int argc, char** argv) {
  const unsigned n = argc > 0 ? std::strtoul(argv[0], nullptr, 0) : 10;
  if (n == 0 || n > 100) return 1;
  if (!start("NubixSession", 0, {})) return 2;
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  const std::string stop_file =
      std::string(folder) + "nubix-session-" + std::to_string(GetCurrentProcessId()) + ".stop";
  DeleteFileA(stop_file.c_str());
  modem_run station;
  if (!modem_start("--stop-file \"" + stop_file + "\" echo 600", &station)) return 2;
  start_receiving();
  modem("wait-modes 1 5000");
  const phase_result before = send_and_match(1, n, 2 * n);
  print_phase("before", before);

  // The modem goes while the receive thread waits; a send meanwhile must be
  // refused, not counted.
  const double unplug_at = now_ms();
  const unsigned discoveries_at_unplug = class_devs_calls.load();
  modem("unplug");
  bool noticed = false;
  while (!(noticed = null_since(unplug_at)) && now_ms() - unplug_at < 2000) Sleep(1);
  std::printf("unplug.noticed=%d\nunplug.first_null_ms=%.0f\n", noticed ? 1 : 0,
              now_ms() - unplug_at);
  unsigned refused = 0;
  if (auto* f = reinterpret_cast<host_frame*>(
          static_cast<std::uintptr_t>(driver_call(host, CODE_TX_BUFFER, 0)))) {
    const std::vector<std::uint8_t> data = ui_frame("sent while unplugged");
    f->length = static_cast<std::int16_t>(data.size());
    std::memcpy(f->data, data.data(), data.size());
    refused = driver_call(host, CODE_SEND) == 0 ? 1 : 0;
  }
  std::printf("unplug.send_refused=%u\n", refused);
  Sleep(300);
  const unsigned discoveries_unplugged = class_devs_calls.load() - discoveries_at_unplug;
  const double replug_at = now_ms();
  // Back when the driver has sent its mode report again, on its own.
  modem("replug wait-modes 2 5000");
  std::printf("replug.reconnected_ms=%.0f\nunplug.discoveries=%u\n", now_ms() - replug_at,
              discoveries_unplugged);
  const phase_result after = send_and_match(n + 1, n, 2 * n);
  print_phase("after", after);

  HANDLE touch =
      CreateFileA(stop_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (touch != INVALID_HANDLE_VALUE) CloseHandle(touch);
  modem_finish(&station);
  DeleteFileA(stop_file.c_str());
  const auto* stats = driver_pointer<driver_stats>(driver_call(host, CODE_STATISTICS, 0, 0));
  if (stats != nullptr)
    std::printf("rx_frames=%lu\n", static_cast<unsigned long>(stats->rx_frames));
  stop();
  return 0;
}

int cmd_idle(int argc, char** argv) {
  if (argc < 1) return 1;
  if (!start("NubixVhidBench", 0, {})) return 2;
  start_receiving();
  modem("wait-modes 1 5000");
  const proc_sample a = proc_sample_now();
  Sleep(static_cast<DWORD>(std::atof(argv[0]) * 1000.0));
  const proc_sample b = proc_sample_now();
  proc_print("idle", a, b);
  stop();
  return 0;
}

int cmd_latency(int argc, char** argv) {
  if (argc < 3) return 1;
  stream_tally tally;
  tally.length = std::atoi(argv[2]);
  tally.stamp = true;
  bench_tally = &tally;
  if (!start("NubixVhidBench", 0, {})) return 2;
  start_receiving();
  modem("wait-modes 1 5000");
  const proc_sample a = proc_sample_now();
  modem(std::string("stream ") + argv[0] + " " + argv[1] + " " + argv[2]);
  // The last frames' way through the driver.
  Sleep(500);
  const proc_sample b = proc_sample_now();
  proc_print("rx", a, b);
  stop();
  tally.print("rx");
  return 0;
}

struct command {
  const char* name;
  int (*run)(int argc, char** argv);
};
const command COMMANDS[] = {
    {"connect", cmd_connect}, {"first-send", cmd_first_send},
    {"receive", cmd_receive}, {"unplug", cmd_unplug},
    {"exit", cmd_exit},       {"session", cmd_session},
    {"stall", cmd_stall},     {"idle", cmd_idle},
    {"latency", cmd_latency}, {"tworx", cmd_tworx},
};

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 4) {
    std::fprintf(stderr, "usage: nubix_vhid_host <Nubix.dll> <vmodem.exe> <command> [args]\n");
    return 1;
  }
  modem_set_program(argv[2]);
  std::string error;
  if (!driver_load(&host, argv[1], &error)) {
    std::printf("error=%s\n", error.c_str());
    return 2;
  }
  int rc = 1;
  if (watch_dll()) {
    for (const command& c : COMMANDS)
      if (std::strcmp(c.name, argv[3]) == 0) rc = c.run(argc - 4, argv + 4);
  }
  driver_unload(&host);
  return rc;
}
