// serial_floor COMMAND [args]: the least a program must do to receive the
// virtual modem's stream on COM1 under Wine, the floor beside the serial
// driver's figures in scripts/bench.sh. A reading thread polls every 10 ms as
// the driver does, reads all the bytes counted waiting in one overlapped
// ReadFile, and feeds them to the drivers' own KISS decoder.
//
//   stream SECONDS LENGTH [stamp]   the stream of LENGTH-byte frames for SECONDS
//   idle SECONDS                    polling with no traffic
//   exit MS                         stop the reading thread MS into a stream
//                                   and close the port
// Output: key=value lines as serial_wine_host prints them.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/kiss.h"
#include "tools/hoststub/bench_probe.h"
#include "tools/hoststub/driver_host.h"

namespace {

struct reader {
  HANDLE port = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  HANDLE thread = nullptr;
  stream_tally tally;
  std::uint64_t bytes = 0;
  DWORD error = 0;  // the first failure
};

DWORD WINAPI read_loop(void* arg) {
  auto* r = static_cast<reader*>(arg);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::uint8_t> buffer(4096);
  kiss_decoder decoder;
  while (WaitForSingleObject(r->stop, 10) == WAIT_TIMEOUT) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(r->port, &errors, &status)) {
      r->error = GetLastError();
      break;
    }
    if (status.cbInQue == 0) continue;
    const DWORD want = status.cbInQue < buffer.size() ? status.cbInQue : buffer.size();
    DWORD got = 0;
    ResetEvent(ov.hEvent);
    if (!ReadFile(r->port, buffer.data(), want, &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(r->port, &ov, &got, TRUE)) {
        r->error = GetLastError();
        break;
      }
    }
    r->bytes += got;
    for (DWORD i = 0; i < got; ++i)
      if (kiss_decoder_feed(decoder, buffer[i], KISS_SMACK))
        r->tally.frame(rx_frame.data, rx_frame.length);
  }
  CloseHandle(ov.hEvent);
  return 0;
}

// Opens COM1 as the driver does (overlapped, 76,800 bit/s, no time-outs),
// starts the reading thread and, for a stream, sends the modem one byte.
bool start(reader* r, bool trigger) {
  r->port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (r->port == INVALID_HANDLE_VALUE) {
    std::printf("error=COM1 did not open: %lu\n", GetLastError());
    return false;
  }
  SetupComm(r->port, 4096, 4096);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(r->port, &dcb);
  dcb.BaudRate = 76800;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  SetCommState(r->port, &dcb);
  COMMTIMEOUTS timeouts{};
  SetCommTimeouts(r->port, &timeouts);
  PurgeComm(r->port, PURGE_RXCLEAR | PURGE_TXCLEAR);
  r->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  r->thread = CreateThread(nullptr, 0, read_loop, r, 0, nullptr);
  if (trigger) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const std::uint8_t fend = FEND;
    DWORD put = 0;
    if (!WriteFile(r->port, &fend, 1, &put, &ov) && GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResult(r->port, &ov, &put, TRUE);
    CloseHandle(ov.hEvent);
    std::printf("trigger=%lu\n", put);
  }
  return true;
}

void finish(reader* r) {
  const double t0 = now_ms();
  SetEvent(r->stop);
  const bool ended = WaitForSingleObject(r->thread, 5000) == WAIT_OBJECT_0;
  CloseHandle(r->port);
  std::printf("exit_ms=%.1f\nreceive_ended=%d\n", now_ms() - t0, ended ? 1 : 0);
  CloseHandle(r->thread);
  CloseHandle(r->stop);
  if (r->error != 0) std::printf("error=reading failed with %lu\n", r->error);
}

int cmd_stream(int argc, char** argv) {
  if (argc < 2) return 1;
  reader r;
  r.tally.length = std::atoi(argv[1]);
  r.tally.stamp = argc > 2 && std::strcmp(argv[2], "stamp") == 0;
  const proc_sample a = proc_sample_now();
  if (!start(&r, true)) return 3;
  Sleep(static_cast<DWORD>(std::atof(argv[0]) * 1000.0 + 300));
  const proc_sample b = proc_sample_now();
  proc_print("rx", a, b);
  finish(&r);
  std::printf("bytes=%llu\n", static_cast<unsigned long long>(r.bytes));
  r.tally.print("rx");
  return 0;
}

int cmd_idle(int argc, char** argv) {
  if (argc < 1) return 1;
  reader r;
  if (!start(&r, false)) return 3;
  const proc_sample a = proc_sample_now();
  Sleep(static_cast<DWORD>(std::atof(argv[0]) * 1000.0));
  const proc_sample b = proc_sample_now();
  proc_print("idle", a, b);
  finish(&r);
  return 0;
}

int cmd_exit(int argc, char** argv) {
  if (argc < 1) return 1;
  reader r;
  if (!start(&r, true)) return 3;
  Sleep(static_cast<DWORD>(std::atoi(argv[0])));
  finish(&r);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: serial_floor stream|idle|exit [args]\n");
    return 1;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "stream") == 0) return cmd_stream(argc - 2, argv + 2);
  if (std::strcmp(command, "idle") == 0) return cmd_idle(argc - 2, argv + 2);
  if (std::strcmp(command, "exit") == 0) return cmd_exit(argc - 2, argv + 2);
  return 1;
}
