// serial_wine_host <dll> <command> [args]: the FlexNet host's part in the Wine
// tests of Vorno.dll and Kelba.dll. It runs the driver as the host does, with
// a receive thread of its own, and prints what it saw as key=value lines; the
// modem's side is tools/vmodem on the pseudo-terminal behind COM1.
//
//   exchange KEY MODE T1 T2   three frames out (TX delays T1, T1, T2), each
//                             answered by the modem; then op_exit while the
//                             receive thread waits
//   tworx KEY ROUNDS FRAMES   a host fault: two receive threads. ROUNDS
//                             times op_init, FRAMES frames out one by one,
//                             each echoed by the modem, op_exit; every frame
//                             answered once, no handle left behind
//   dialog KEY PORT           the settings dialog: read its controls, press OK
//   portgone KEY DIR          a frame out and back; "unplug=1", then the
//                             script takes the modem away (DIR\gone) and
//                             brings it back (DIR\back) while the receive
//                             thread keeps calling; a frame out and back
//                             again, with no op_init between
//
// For scripts/bench.sh (a stream comes from the modem after the first frame):
//   stream KEY SECONDS LENGTH [stamp]
//                             receive the modem's stream of LENGTH-byte frames
//                             for SECONDS: CPU time, intact frames, arrival
//                             stamps; then op_exit
//   idle KEY SECONDS          op_receive polling with no traffic for SECONDS
//   exit-open KEY MS          op_exit MS after op_init, during the port open
//   exit-rx KEY MS            op_exit MS into a stream
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/hoststub/bench_probe.h"
#include "tools/hoststub/driver_host.h"
#include "tools/hoststub/process_counts.h"
#include "tools/hoststub/settings_key.h"

namespace {

constexpr std::uint32_t CHANNEL = 200;
constexpr int IDC_PORT = 1005, IDC_BAUDRATE = 1006, IDC_MODE = 1007, IDC_BITRATE = 1008,
              IDC_TXDELAY = 1009;

driver_host g_driver;

std::uint32_t call(std::uint32_t code, std::uint32_t channel = CHANNEL, std::uint32_t p1 = 0,
                   std::uint32_t p2 = 0) {
  return driver_call(g_driver, code, channel, p1, p2);
}

// A fresh settings key, or nullptr once error=... is printed for the script.
HKEY fresh_key(const std::string& name) {
  std::string error;
  HKEY key = settings_key_fresh(name, &error);
  if (key == nullptr) std::printf("error=%s\n", error.c_str());
  return key;
}

void set_dword(HKEY key, const char* name, DWORD value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::string hex(const std::uint8_t* p, int n) {
  std::string s;
  char buf[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

// ---- the host's receive thread ---------------------------------------------
struct received {
  int length;
  int channel;
  int txdelay;
  std::string data;
};

struct receive_thread {
  HANDLE thread = nullptr;
  CRITICAL_SECTION lock;
  std::vector<received> frames;
  std::uint64_t data_bytes = 0;
  bool keep = true;               // keep each frame (off for the stream)
  stream_tally* tally = nullptr;  // a stream's frames are checked here
  // Calls on after a null (a port gone for a while) until this falls.
  volatile LONG keep_calling = 0;
  volatile LONG nulls = 0;
  volatile LONG answers = 0;
  volatile LONG ended = 0;
  double ended_at = 0;
};

DWORD WINAPI receive_loop(void* arg) {
  auto* rx = static_cast<receive_thread*>(arg);
  for (;;) {
    const host_frame* f = driver_pointer<host_frame>(call(CODE_RECEIVE));
    if (f == nullptr) {
      InterlockedIncrement(&rx->nulls);
      if (rx->keep_calling) continue;
      break;
    }
    InterlockedIncrement(&rx->answers);
    EnterCriticalSection(&rx->lock);
    rx->data_bytes += static_cast<std::uint64_t>(f->length);
    if (rx->keep)
      rx->frames.push_back({f->length, f->channel, f->txdelay, hex(f->data, f->length)});
    if (rx->tally != nullptr) rx->tally->frame(f->data, f->length);
    LeaveCriticalSection(&rx->lock);
  }
  rx->ended_at = now_ms();
  InterlockedExchange(&rx->ended, 1);
  return 0;
}

void start_receiving(receive_thread* rx) {
  InitializeCriticalSection(&rx->lock);
  rx->thread = CreateThread(nullptr, 0, receive_loop, rx, 0, nullptr);
}

std::size_t frame_count(receive_thread* rx) {
  EnterCriticalSection(&rx->lock);
  const std::size_t n = rx->frames.size();
  LeaveCriticalSection(&rx->lock);
  return n;
}

bool wait_frames(receive_thread* rx, std::size_t n, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (frame_count(rx) >= n) return true;
    Sleep(5);
  }
  return false;
}

// The transmit buffer is null until the receive thread has opened the port
// and while the transmitter is busy.
host_frame* wait_tx_buffer(int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (std::uint32_t p = call(CODE_TX_BUFFER))
      return const_cast<host_frame*>(driver_pointer<host_frame>(p));
    Sleep(5);
  }
  return nullptr;
}

int send_frame(std::uint8_t seed, std::uint8_t txdelay) {
  host_frame* f = wait_tx_buffer(3000);
  if (f == nullptr) return -1;
  // 40 counting bytes, then the two bytes that need escaping.
  for (int i = 0; i < 40; ++i) f->data[i] = static_cast<std::uint8_t>(seed + i);
  f->data[40] = 0xC0;
  f->data[41] = 0xDB;
  f->length = 42;
  f->txdelay = txdelay;
  return static_cast<int>(call(CODE_SEND));
}

// Stops the driver as the host does: op_exit on this thread while the receive
// thread goes on calling op_receive until it answers null.
void stop(receive_thread* rx, HKEY key) {
  const double t0 = now_ms();
  call(CODE_EXIT, CHANNEL, key_word(key));
  const double t1 = now_ms();
  const DWORD w = WaitForSingleObject(rx->thread, 5000);
  std::printf("exit_ms=%.0f\n", t1 - t0);
  std::printf("receive_ended=%d\n", w == WAIT_OBJECT_0 ? 1 : 0);
  if (w == WAIT_OBJECT_0) std::printf("receive_end_ms=%.0f\n", rx->ended_at - t0);
}

int cmd_exchange(int argc, char** argv) {
  if (argc < 4) return 1;
  HKEY key = fresh_key(argv[0]);
  if (key == nullptr) return 2;
  set_dword(key, "Port", 1);
  set_dword(key, "Mode", static_cast<DWORD>(std::atoi(argv[1])));
  const auto t1 = static_cast<std::uint8_t>(std::atoi(argv[2]));
  const auto t2 = static_cast<std::uint8_t>(std::atoi(argv[3]));
  std::printf("init=%lu\n", static_cast<unsigned long>(call(CODE_INIT, CHANNEL, 0, key_word(key))));

  receive_thread rx;
  start_receiving(&rx);
  const double t0 = now_ms();
  const bool open = wait_tx_buffer(5000) != nullptr;
  std::printf("tx_buffer_ms=%.0f\n", open ? now_ms() - t0 : -1.0);

  const std::uint8_t delays[3] = {t1, t1, t2};
  for (int n = 0; n < 3 && open; ++n) {
    std::printf("send%d=%d\n", n + 1,
                send_frame(static_cast<std::uint8_t>(0x10 * (n + 1)), delays[n]));
    if (!wait_frames(&rx, static_cast<std::size_t>(n + 1), 5000)) break;
  }
  // The receive thread now waits in its 10 ms loop.
  Sleep(50);
  stop(&rx, key);
  EnterCriticalSection(&rx.lock);
  std::printf("frames=%u\n", static_cast<unsigned>(rx.frames.size()));
  for (std::size_t i = 0; i < rx.frames.size(); ++i) {
    const received& f = rx.frames[i];
    std::printf("rx%u.length=%d\nrx%u.channel=%d\nrx%u.txdelay=%d\nrx%u.data=%s\n",
                static_cast<unsigned>(i + 1), f.length, static_cast<unsigned>(i + 1), f.channel,
                static_cast<unsigned>(i + 1), f.txdelay, static_cast<unsigned>(i + 1),
                f.data.c_str());
  }
  LeaveCriticalSection(&rx.lock);
  const auto* stats = driver_pointer<std::uint8_t>(call(CODE_STATISTICS, CHANNEL, 0));
  std::uint32_t rx_frames = 0;
  if (stats != nullptr) std::memcpy(&rx_frames, stats + 16, 4);
  std::printf("rx_frames=%lu\n", static_cast<unsigned long>(rx_frames));
  std::printf("after_exit_receive=%s\n", call(CODE_RECEIVE) == 0 ? "null" : "ptr");
  settings_key_print(key, "reg.");
  RegCloseKey(key);
  return 0;
}

bool wait_file(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(5);
  }
  return false;
}

int cmd_portgone(int argc, char** argv) {
  if (argc < 2) return 1;
  HKEY key = fresh_key(argv[0]);
  if (key == nullptr) return 2;
  const std::string dir = argv[1];
  set_dword(key, "Port", 1);
  set_dword(key, "Mode", 0);
  std::printf("init=%lu\n", static_cast<unsigned long>(call(CODE_INIT, CHANNEL, 0, key_word(key))));
  receive_thread rx;
  rx.keep_calling = 1;
  start_receiving(&rx);
  std::printf("send1=%d\n", send_frame(0x10, 16));
  std::printf("before=%d\n", wait_frames(&rx, 1, 5000) ? 1 : 0);

  std::printf("unplug=1\n");
  if (!wait_file(dir + "\\gone", 20000)) return 3;
  const double gone = now_ms();
  // The receive thread sees the port fail within a few poll steps, closes it
  // and answers null; from then on it tries to reopen at every call.
  const LONG nulls = rx.nulls;
  for (int waited = 0; waited < 2000 && rx.nulls == nulls; waited += 5) Sleep(5);
  std::printf("null_after_gone_ms=%.0f\n", rx.nulls != nulls ? now_ms() - gone : -1.0);
  Sleep(300);
  std::printf("gone.tx_buffer=%s\n", call(CODE_TX_BUFFER) == 0 ? "null" : "ptr");
  std::printf("gone.send=%lu\n", static_cast<unsigned long>(call(CODE_SEND)));
  std::printf("gone.state=%lu\n", static_cast<unsigned long>(call(CODE_CHANNEL_STATE)));
  // Tries while it is gone wait a step each: about 100 a second, not a spin.
  const LONG n0 = rx.nulls;
  Sleep(500);
  std::printf("gone.nulls_per_s=%ld\n", static_cast<long>((rx.nulls - n0) * 2));

  // The driver tries every step, so it may have the port again before the
  // script says so: times are from the moment the port went.
  double reopened = -1;
  for (int waited = 0; waited < 20000; waited += 5) {
    if (reopened < 0 && call(CODE_TX_BUFFER) != 0) reopened = now_ms() - gone;
    if (GetFileAttributesA((dir + "\\back").c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(5);
  }
  std::printf("back_ms=%.0f\n", now_ms() - gone);
  const bool open = wait_tx_buffer(10000) != nullptr;
  if (reopened < 0 && open) reopened = now_ms() - gone;
  std::printf("reopened_ms=%.0f\n", reopened);
  if (open) std::printf("send2=%d\n", send_frame(0x20, 16));
  std::printf("after=%d\n", wait_frames(&rx, 2, 5000) ? 1 : 0);
  InterlockedExchange(&rx.keep_calling, 0);
  stop(&rx, key);
  EnterCriticalSection(&rx.lock);
  std::printf("frames=%u\n", static_cast<unsigned>(rx.frames.size()));
  for (std::size_t i = 0; i < rx.frames.size(); ++i)
    std::printf("rx%u.data=%s\n", static_cast<unsigned>(i + 1), rx.frames[i].data.c_str());
  LeaveCriticalSection(&rx.lock);
  settings_key_print(key, "reg.");
  RegCloseKey(key);
  return 0;
}

int cmd_tworx(int argc, char** argv) {
  if (argc < 3) return 1;
  HKEY key = fresh_key(argv[0]);
  if (key == nullptr) return 2;
  const int rounds = std::atoi(argv[1]);
  const int frames = std::atoi(argv[2]);
  set_dword(key, "Port", 1);
  set_dword(key, "Mode", 0);
  int sent = 0, answered = 0, ended = 0;
  unsigned handles_first = 0;
  for (int round = 0; round < rounds; ++round) {
    if (call(CODE_INIT, CHANNEL, 0, key_word(key)) != 1) break;
    receive_thread rx[2];
    for (receive_thread& r : rx) {
      r.keep = false;
      r.keep_calling = 1;  // the one that finds the other inside gets null
      start_receiving(&r);
    }
    for (int n = 0; n < frames; ++n) {
      if (send_frame(static_cast<std::uint8_t>(n), 16) != 1) break;
      ++sent;
      for (int waited = 0; waited < 5000 && rx[0].answers + rx[1].answers <= n; waited += 5)
        Sleep(5);
    }
    // Any answer twice would come now.
    Sleep(100);
    for (receive_thread& r : rx) InterlockedExchange(&r.keep_calling, 0);
    call(CODE_EXIT, CHANNEL, key_word(key));
    for (receive_thread& r : rx) {
      if (WaitForSingleObject(r.thread, 5000) == WAIT_OBJECT_0) ++ended;
      CloseHandle(r.thread);
      DeleteCriticalSection(&r.lock);
      answered += r.answers;
    }
    // The first round's end is the reference: whatever Wine keeps for a
    // process's first threads and port is in place by then.
    if (round == 0) handles_first = process_handle_count();
  }
  std::printf("sent=%d\nanswered=%d\nreceive_ended=%d\n", sent, answered, ended);
  std::printf("handle_growth=%d\n", static_cast<int>(process_handle_count() - handles_first));
  settings_key_print(key, "reg.");
  RegCloseKey(key);
  return 0;
}

// ---- the settings dialog ---------------------------------------------------------
DWORD WINAPI dialog_thread(void* result) {
  *static_cast<std::intptr_t*>(result) = static_cast<std::int32_t>(call(CODE_CONFIG_DIALOG, 0, 0));
  return 0;
}

void print_list(HWND dlg, int id, const char* name) {
  const LRESULT count = SendDlgItemMessageA(dlg, id, CB_GETCOUNT, 0, 0);
  std::string items;
  for (LRESULT i = 0; i < count; ++i) {
    char text[64] = "";
    SendDlgItemMessageA(dlg, id, CB_GETLBTEXT, static_cast<WPARAM>(i),
                        reinterpret_cast<LPARAM>(text));
    items += (i ? "," : "") + std::string(text);
  }
  std::printf("%s.items=%s\n%s.selected=%ld\n", name, items.c_str(), name,
              static_cast<long>(SendDlgItemMessageA(dlg, id, CB_GETCURSEL, 0, 0)));
}

int cmd_dialog(int argc, char** argv) {
  if (argc < 2) return 1;
  HKEY key = fresh_key(argv[0]);
  if (key == nullptr) return 2;
  set_dword(key, "Port", static_cast<DWORD>(std::atoi(argv[1])));
  call(CODE_INIT, 0, 0, key_word(key));

  const std::string title = std::string(driver_pointer<char>(call(CODE_IDENT))) + " Configuration";
  std::intptr_t result = -2;
  HANDLE thread = CreateThread(nullptr, 0, dialog_thread, &result, 0, nullptr);
  HWND dlg = nullptr;
  for (int waited = 0; waited < 15000 && dlg == nullptr; waited += 20) {
    dlg = FindWindowA("#32770", title.c_str());
    if (dlg == nullptr) Sleep(20);
  }
  std::printf("found=%d\n", dlg != nullptr ? 1 : 0);
  if (dlg != nullptr) {
    print_list(dlg, IDC_PORT, "port");
    print_list(dlg, IDC_BAUDRATE, "baudrate");
    print_list(dlg, IDC_MODE, "mode");
    print_list(dlg, IDC_BITRATE, "bitrate");
    char text[32] = "";
    GetDlgItemTextA(dlg, IDC_TXDELAY, text, sizeof text);
    std::printf("txdelay=%s\n", text);
    // Screenshots are taken from outside while the dialog is up.
    const char* pause = std::getenv("SERIAL_DIALOG_PAUSE_MS");
    if (pause != nullptr) Sleep(static_cast<DWORD>(std::atoi(pause)));
    PostMessageA(dlg, WM_COMMAND, IDOK, 0);
  }
  WaitForSingleObject(thread, 10000);
  std::printf("result=%ld\n", static_cast<long>(result));
  call(CODE_EXIT, 0, key_word(key));
  settings_key_print(key, "reg.");
  RegCloseKey(key);
  return 0;
}

// ---- figures for the benchmark ---------------------------------------------------

// op_init on COM1 at 76,800 bit/s and a receive thread; false when the port
// did not open.
bool bench_start(const char* key_name, receive_thread* rx, HKEY* key, bool wait_open) {
  *key = fresh_key(key_name);
  if (*key == nullptr) return false;
  set_dword(*key, "Port", 1);
  set_dword(*key, "Baudrate", 76800);
  call(CODE_INIT, CHANNEL, 0, key_word(*key));
  rx->keep = false;
  start_receiving(rx);
  if (wait_open && wait_tx_buffer(5000) == nullptr) {
    std::printf("error=port did not open\n");
    return false;
  }
  // The transmit buffer is offered from the start of the port open's
  // one-second line reset, during which the driver reads nothing; a stream
  // set off then would be measured against the reset, not the receive path.
  if (wait_open) Sleep(1200);
  return true;
}

void bench_end(receive_thread* rx, HKEY key) {
  stop(rx, key);
  settings_key_print(key, "reg.");
  RegCloseKey(key);
}

int cmd_stream(int argc, char** argv) {
  if (argc < 3) return 1;
  stream_tally tally;
  tally.length = std::atoi(argv[2]);
  tally.stamp = argc > 3 && std::strcmp(argv[3], "stamp") == 0;
  receive_thread rx;
  rx.tally = &tally;
  HKEY key = nullptr;
  if (!bench_start(argv[0], &rx, &key, true)) return 3;
  // The modem starts its stream when it sees this frame; what is still on
  // its way when the stream ends is read in the last 300 ms.
  const proc_sample a = proc_sample_now();
  std::printf("trigger=%d\n", send_frame(0, 0));
  Sleep(static_cast<DWORD>(std::atof(argv[1]) * 1000.0 + 300));
  const proc_sample b = proc_sample_now();
  proc_print("rx", a, b);
  bench_end(&rx, key);
  tally.print("rx");
  return 0;
}

int cmd_idle(int argc, char** argv) {
  if (argc < 2) return 1;
  receive_thread rx;
  HKEY key = nullptr;
  if (!bench_start(argv[0], &rx, &key, true)) return 3;
  const proc_sample a = proc_sample_now();
  Sleep(static_cast<DWORD>(std::atof(argv[1]) * 1000.0));
  const proc_sample b = proc_sample_now();
  proc_print("idle", a, b);
  bench_end(&rx, key);
  return 0;
}

int cmd_exit_open(int argc, char** argv) {
  if (argc < 2) return 1;
  receive_thread rx;
  HKEY key = nullptr;
  if (!bench_start(argv[0], &rx, &key, false)) return 3;
  Sleep(static_cast<DWORD>(std::atoi(argv[1])));
  bench_end(&rx, key);
  return 0;
}

int cmd_exit_rx(int argc, char** argv) {
  if (argc < 2) return 1;
  receive_thread rx;
  HKEY key = nullptr;
  if (!bench_start(argv[0], &rx, &key, true)) return 3;
  std::printf("trigger=%d\n", send_frame(0, 0));
  Sleep(static_cast<DWORD>(std::atoi(argv[1])));
  EnterCriticalSection(&rx.lock);
  const std::uint64_t received = rx.data_bytes;
  LeaveCriticalSection(&rx.lock);
  std::printf("received_before_exit=%llu\n", static_cast<unsigned long long>(received));
  bench_end(&rx, key);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: serial_wine_host <dll> "
                 "exchange|dialog|stream|idle|exit-open|exit-rx|tworx [args]\n");
    return 1;
  }
  std::string error;
  if (!driver_load(&g_driver, argv[1], &error)) {
    std::printf("error=%s\n", error.c_str());
    return 2;
  }
  const std::string command = argv[2];
  int rc = 1;
  if (command == "exchange") rc = cmd_exchange(argc - 3, argv + 3);
  if (command == "dialog") rc = cmd_dialog(argc - 3, argv + 3);
  if (command == "stream") rc = cmd_stream(argc - 3, argv + 3);
  if (command == "idle") rc = cmd_idle(argc - 3, argv + 3);
  if (command == "exit-open") rc = cmd_exit_open(argc - 3, argv + 3);
  if (command == "exit-rx") rc = cmd_exit_rx(argc - 3, argv + 3);
  if (command == "portgone") rc = cmd_portgone(argc - 3, argv + 3);
  if (command == "tworx") rc = cmd_tworx(argc - 3, argv + 3);
  driver_unload(&g_driver);
  return rc;
}
