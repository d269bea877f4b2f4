// soak_host <dll> serial CYCLES FRAMES
// soak_host <dll> nubix CYCLES FRAMES <vmodem.exe>
//
// Starts and stops a driver CYCLES times in one process, as the FlexNet host
// does over a long session, and prints what it saw as key=value lines. Every
// cycle: op_init, a receive thread calling op_receive, FRAMES frames out, each
// echoed by the modem and matched when it comes back, then op_exit while the
// receive thread waits. Against the virtual Nubix modem the cycle also unplugs
// and replugs the modem after its frames and sends FRAMES more once the driver
// has reconnected by itself; the modem's echo station runs for the whole soak.
//
// Threads and handles are counted before the first op_init, after the first
// op_exit and after the last; each op_exit is timed. An op_exit or a receive
// thread that has not ended within WATCHDOG_MS ends the process with
// hung=1, so that the figures so far still reach the script.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/wine_vhid/modem_controller.h"
#include "tools/hoststub/driver_host.h"
#include "tools/hoststub/process_counts.h"
#include "tools/hoststub/settings_key.h"

namespace {

constexpr DWORD WATCHDOG_MS = 30000;
constexpr int ECHO_WAIT_MS = 3000;
constexpr std::uint32_t CHANNEL = 0;

driver_host g_driver;
HKEY g_key = nullptr;

std::uint32_t call(std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0) {
  return driver_call(g_driver, code, CHANNEL, p1, p2);
}

void set_dword(const char* name, DWORD value) {
  RegSetValueExA(g_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// ---- the host's receive thread ----------------------------------------------------

using frame_data = std::vector<std::uint8_t>;

struct receiver {
  CRITICAL_SECTION lock;
  HANDLE arrived = nullptr;  // auto-reset: a frame was queued
  std::deque<frame_data> inbox;
  volatile LONG stop = 0;
  volatile LONG nulls = 0;  // null answers, the unplug's sign
  HANDLE thread = nullptr;
};
receiver g_rx;

DWORD WINAPI receive_loop(void*) {
  for (;;) {
    const host_frame* f = driver_pointer<host_frame>(call(CODE_RECEIVE));
    if (f != nullptr) {
      const int n = f->length < 0 ? 0 : (f->length > HOST_FRAME_DATA ? HOST_FRAME_DATA : f->length);
      EnterCriticalSection(&g_rx.lock);
      g_rx.inbox.emplace_back(f->data, f->data + n);
      LeaveCriticalSection(&g_rx.lock);
      SetEvent(g_rx.arrived);
      continue;
    }
    InterlockedIncrement(&g_rx.nulls);
    // As the host does: after op_exit, calls go on until one answers null.
    if (InterlockedCompareExchange(&g_rx.stop, 0, 0) != 0) return 0;
  }
}

void start_receiving() {
  EnterCriticalSection(&g_rx.lock);
  g_rx.inbox.clear();
  LeaveCriticalSection(&g_rx.lock);
  InterlockedExchange(&g_rx.stop, 0);
  g_rx.thread = CreateThread(nullptr, 0, receive_loop, nullptr, 0, nullptr);
}

bool next_frame(DWORD timeout_ms, frame_data* out) {
  const double start = now_ms();
  for (;;) {
    EnterCriticalSection(&g_rx.lock);
    const bool have = !g_rx.inbox.empty();
    if (have) {
      *out = g_rx.inbox.front();
      g_rx.inbox.pop_front();
    }
    LeaveCriticalSection(&g_rx.lock);
    if (have) return true;
    const double left = timeout_ms - (now_ms() - start);
    if (left <= 0) return false;
    WaitForSingleObject(g_rx.arrived, static_cast<DWORD>(left) + 1);
  }
}

// ---- counts over the whole soak -----------------------------------------------------

struct totals {
  unsigned sent = 0;           // op_send answered 1
  unsigned refused = 0;        // no transmit buffer, or op_send answered 0
  unsigned received = 0;       // echoes matched
  unsigned unexpected = 0;     // frames that matched no frame sent
  unsigned not_receiving = 0;  // the receive thread had ended before op_exit
  unsigned modem_failures = 0;
  unsigned unplug_unnoticed = 0;
};
totals g_totals;

// The transmit buffer is null until the port is open (serial) and while the
// transmitter is busy.
host_frame* wait_tx_buffer(DWORD ms) {
  const double start = now_ms();
  for (;;) {
    if (std::uint32_t p = call(CODE_TX_BUFFER))
      return const_cast<host_frame*>(driver_pointer<host_frame>(p));
    if (now_ms() - start > ms) return nullptr;
    Sleep(2);
  }
}

// A frame unique to its cycle and number, of varying length, with the two
// bytes that travel escaped.
frame_data soak_frame(unsigned cycle, unsigned n) {
  char text[48];
  std::snprintf(text, sizeof text, "soak %u.%u ", cycle, n);
  frame_data f(text, text + std::strlen(text));
  const unsigned extra = 8 + (cycle * 7 + n * 13) % 48;
  for (unsigned i = 0; i < extra; ++i) f.push_back(static_cast<std::uint8_t>(cycle + n + i));
  f.push_back(0xC0);
  f.push_back(0xDB);
  return f;
}

// Sends frames first..first+count-1 of the cycle, each once its predecessor's
// echo is back or given up for.
void send_and_match(unsigned cycle, unsigned first, unsigned count) {
  for (unsigned n = first; n < first + count; ++n) {
    const frame_data data = soak_frame(cycle, n);
    host_frame* f = wait_tx_buffer(3000);
    if (f == nullptr) {
      ++g_totals.refused;
      continue;
    }
    f->length = static_cast<std::int16_t>(data.size());
    f->txdelay = 10;
    std::memcpy(f->data, data.data(), data.size());
    if (call(CODE_SEND) == 0) {
      ++g_totals.refused;
      continue;
    }
    ++g_totals.sent;
    frame_data back;
    while (next_frame(ECHO_WAIT_MS, &back)) {
      if (back == data) {
        ++g_totals.received;
        break;
      }
      ++g_totals.unexpected;
    }
  }
}

// ---- start and stop ---------------------------------------------------------------------

struct exit_call {
  double ms = 0;
};

DWORD WINAPI exit_thread(void* arg) {
  const double t0 = now_ms();
  call(CODE_EXIT, key_word(g_key));
  static_cast<exit_call*>(arg)->ms = now_ms() - t0;
  return 0;
}

[[noreturn]] void hung(const char* what, unsigned cycle) {
  std::printf("hung=1\nhung.what=%s\nhung.cycle=%u\n", what, cycle);
  std::fflush(stdout);
  // Nothing can be released while a driver thread is stuck.
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) Sleep(INFINITE);
}

void init() {
  std::printf("%s", call(CODE_INIT, 0, key_word(g_key)) == 1 ? "" : "init_failed=1\n");
}

// op_exit from a thread of its own, as the host calls it from another thread
// than the receive thread; answers its time.
double stop(unsigned cycle) {
  if (WaitForSingleObject(g_rx.thread, 0) != WAIT_TIMEOUT) ++g_totals.not_receiving;
  InterlockedExchange(&g_rx.stop, 1);
  exit_call e;
  const HANDLE t = CreateThread(nullptr, 0, exit_thread, &e, 0, nullptr);
  if (WaitForSingleObject(t, WATCHDOG_MS) != WAIT_OBJECT_0) hung("op_exit", cycle);
  CloseHandle(t);
  if (WaitForSingleObject(g_rx.thread, WATCHDOG_MS) != WAIT_OBJECT_0) hung("receive", cycle);
  CloseHandle(g_rx.thread);
  g_rx.thread = nullptr;
  return e.ms;
}

// ---- one cycle of each kind -------------------------------------------------------------

// While the driver runs: the counts must see its port or device and the
// receive thread, or their agreement after op_exit would prove nothing.
void print_counts_connected() {
  std::printf("threads_connected=%u\nhandles_connected=%u\n", process_thread_count(),
              process_handle_count());
}

double serial_cycle(unsigned cycle, unsigned frames) {
  init();
  start_receiving();
  send_and_match(cycle, 0, frames);
  if (cycle == 1) print_counts_connected();
  // The receive thread is back in its poll when op_exit comes.
  Sleep(10);
  return stop(cycle);
}

// The sequence number the driver log's next record gets, from "mark SEQ".
bool modem_mark(const std::string& before, std::string* seq) {
  std::string out;
  if (modem(before + (before.empty() ? "" : " ") + "mark", &out) != 0) return false;
  const std::size_t at = out.find("mark ");
  if (at == std::string::npos) return false;
  *seq = out.substr(at + 5, out.find_first_of("\r\n", at) - (at + 5));
  return true;
}

bool modem_ok(const std::string& args) {
  if (modem(args) == 0) return true;
  ++g_totals.modem_failures;
  return false;
}

double nubix_cycle(unsigned cycle, unsigned frames) {
  std::string seq;
  if (!modem_mark("", &seq)) ++g_totals.modem_failures;
  init();
  start_receiving();
  // Connected once the driver has sent its mode report.
  modem_ok("since " + seq + " wait-modes 1 5000");
  send_and_match(cycle, 0, frames);

  // The modem goes while the receive thread waits; the driver must notice
  // (op_receive answers null) and find it again once it is back.
  const LONG nulls = InterlockedCompareExchange(&g_rx.nulls, 0, 0);
  if (!modem_mark("unplug", &seq)) ++g_totals.modem_failures;
  const double t0 = now_ms();
  while (InterlockedCompareExchange(&g_rx.nulls, 0, 0) == nulls && now_ms() - t0 < 3000) Sleep(1);
  if (InterlockedCompareExchange(&g_rx.nulls, 0, 0) == nulls) ++g_totals.unplug_unnoticed;
  modem_ok("replug since " + seq + " wait-modes 1 5000");
  send_and_match(cycle, frames, frames);
  if (cycle == 1) print_counts_connected();
  Sleep(10);
  return stop(cycle);
}

// What a leak is made of: each handle open now that was not before, with its
// kind.
void print_new_handles(const std::vector<std::uintptr_t>& before) {
  std::string list;
  for (const std::uintptr_t h : process_handles()) {
    if (std::find(before.begin(), before.end(), h) != before.end()) continue;
    char item[64];
    std::snprintf(item, sizeof item, "%s%#x:%s", list.empty() ? "" : ",", static_cast<unsigned>(h),
                  handle_type_name(h).c_str());
    list += item;
  }
  std::printf("handles_new=%s\n", list.c_str());
}

int run(const std::string& kind, unsigned cycles, unsigned frames) {
  std::string error;
  g_key = settings_key_fresh("Soak" + g_driver.name, &error);
  if (g_key == nullptr) {
    std::printf("error=%s\n", error.c_str());
    return 2;
  }
  if (kind == "serial") set_dword("Port", 1);
  InitializeCriticalSection(&g_rx.lock);
  g_rx.arrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);

  // The echo station answers every frame for the whole soak.
  modem_run station;
  std::string stop_file;
  if (kind == "nubix") {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    stop_file = std::string(folder) + "soak-" + std::to_string(GetCurrentProcessId()) + ".stop";
    DeleteFileA(stop_file.c_str());
    if (modem("reset flow paced") != 0 ||
        !modem_start("--stop-file \"" + stop_file + "\" echo 86400", &station))
      return 2;
  }

  // The clock's first call makes the runtime's lock for guarded statics (a
  // semaphore, kept for good): made before counting, as it is not the
  // driver's.
  now_ms();
  const unsigned threads_before = process_thread_count();
  std::printf("threads_before=%u\n", threads_before);
  const std::vector<std::uintptr_t> handles_before = process_handles();
  std::printf("handles_before=%u\n", static_cast<unsigned>(handles_before.size()));
  const double start = now_ms();
  for (unsigned c = 1; c <= cycles; ++c) {
    const double ms = kind == "serial" ? serial_cycle(c, frames) : nubix_cycle(c, frames);
    std::printf("exit_ms.%u=%.1f\n", c, ms);
    if (c == 1)
      std::printf("handles_after_first=%u\nthreads_after_first=%u\n", process_handle_count(),
                  process_thread_count());
  }
  std::printf("handles_after=%u\nthreads_after=%u\n", process_handle_count(),
              process_thread_count());
  print_new_handles(handles_before);
  std::printf("cycles=%u\nrun_ms=%.0f\n", cycles, now_ms() - start);
  std::printf("sent=%u\nreceived=%u\nlost=%u\nrefused=%u\nunexpected=%u\n", g_totals.sent,
              g_totals.received, g_totals.sent - g_totals.received, g_totals.refused,
              g_totals.unexpected);
  std::printf("not_receiving=%u\nmodem_failures=%u\nunplug_unnoticed=%u\n", g_totals.not_receiving,
              g_totals.modem_failures, g_totals.unplug_unnoticed);

  if (kind == "nubix") {
    const HANDLE touch =
        CreateFileA(stop_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (touch != INVALID_HANDLE_VALUE) CloseHandle(touch);
    modem_finish(&station);
    DeleteFileA(stop_file.c_str());
  }
  settings_key_print(g_key, "reg.");
  RegCloseKey(g_key);
  std::printf("hung=0\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string kind = argc > 2 ? argv[2] : "";
  if (argc < 5 || (kind != "serial" && kind != "nubix") || (kind == "nubix" && argc < 6)) {
    std::fprintf(stderr,
                 "usage: soak_host <dll> serial CYCLES FRAMES\n"
                 "       soak_host <dll> nubix CYCLES FRAMES <vmodem.exe>\n");
    return 1;
  }
  if (kind == "nubix") modem_set_program(argv[5]);
  std::string error;
  if (!driver_load(&g_driver, argv[1], &error)) {
    std::printf("error=%s\n", error.c_str());
    return 2;
  }
  const int rc = run(kind, static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)),
                     static_cast<unsigned>(std::strtoul(argv[4], nullptr, 0)));
  driver_unload(&g_driver);
  return rc;
}
