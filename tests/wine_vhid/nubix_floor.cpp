// nubix_floor COMMAND [args]: the least a program must do to receive from the
// virtual Nubix modem under Wine, the floor beside Nubix.dll's figures in
// scripts/bench.sh. It finds the modem by vendor and product ID, keeps one
// overlapped ReadFile of an input report waiting, and feeds each report's
// bytes to the drivers' own KISS decoder (RMNC check).
//
//   latency SECONDS LENGTH   receive for SECONDS, stamping each intact frame of
//                            LENGTH bytes as it completes
//   idle SECONDS             a read waiting with no traffic
// Output: key=value lines as nubix_vhid_host prints them.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/kiss.h"
#include "tools/hoststub/bench_probe.h"
#include "tools/hoststub/driver_host.h"
#include "tools/vhid/vhid_protocol.h"
// After windows.h, which driver_host.h brings in. MinGW's hidsdi.h declares
// C functions without saying so to C++.
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

namespace {

constexpr DWORD REPORT_SIZE = 1 + VHID_REPORT_BYTES;

std::string find_modem() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  HDEVINFO set =
      SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::string found;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface);
       ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
    std::vector<char> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof *detail;
    if (size == 0 || !SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, nullptr, nullptr))
      continue;
    HANDLE h = CreateFileA(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    HIDD_ATTRIBUTES attr{};
    attr.Size = sizeof attr;
    if (HidD_GetAttributes(h, &attr) && attr.VendorID == VHID_VENDOR_ID &&
        attr.ProductID == VHID_PRODUCT_ID)
      found = detail->DevicePath;
    CloseHandle(h);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

struct reader {
  HANDLE device = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  HANDLE thread = nullptr;
  stream_tally tally;
  DWORD error = 0;
};

DWORD WINAPI read_loop(void* arg) {
  auto* r = static_cast<reader*>(arg);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t report[REPORT_SIZE];
  kiss_decoder decoder;
  for (;;) {
    DWORD got = 0;
    ResetEvent(ov.hEvent);
    if (!ReadFile(r->device, report, REPORT_SIZE, &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        r->error = GetLastError();
        break;
      }
      HANDLE waits[2] = {ov.hEvent, r->stop};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(r->device);
        GetOverlappedResult(r->device, &ov, &got, TRUE);
        break;
      }
      if (!GetOverlappedResult(r->device, &ov, &got, FALSE)) {
        r->error = GetLastError();
        break;
      }
    }
    for (DWORD i = 1; i < got; ++i)
      if (kiss_decoder_feed(decoder, report[i], KISS_RMNC))
        r->tally.frame(rx_frame.data, rx_frame.length);
  }
  CloseHandle(ov.hEvent);
  return 0;
}

bool start(reader* r) {
  const std::string path = find_modem();
  if (path.empty()) {
    std::printf("error=no virtual modem\n");
    return false;
  }
  r->device =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (r->device == INVALID_HANDLE_VALUE) {
    std::printf("error=the modem did not open: %lu\n", GetLastError());
    return false;
  }
  r->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  r->thread = CreateThread(nullptr, 0, read_loop, r, 0, nullptr);
  return true;
}

void finish(reader* r) {
  SetEvent(r->stop);
  WaitForSingleObject(r->thread, 5000);
  CloseHandle(r->thread);
  CloseHandle(r->stop);
  CloseHandle(r->device);
  if (r->error != 0) std::printf("error=reading failed with %lu\n", r->error);
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const bool latency = argc >= 4 && std::strcmp(argv[1], "latency") == 0;
  const bool idle = argc >= 3 && std::strcmp(argv[1], "idle") == 0;
  if (!latency && !idle) {
    std::fprintf(stderr, "usage: nubix_floor latency SECONDS LENGTH | idle SECONDS\n");
    return 1;
  }
  reader r;
  r.tally.length = latency ? std::atoi(argv[3]) : 0;
  r.tally.stamp = latency;
  if (!start(&r)) return 3;
  const proc_sample a = proc_sample_now();
  Sleep(static_cast<DWORD>(std::atof(argv[2]) * 1000.0));
  const proc_sample b = proc_sample_now();
  proc_print(latency ? "rx" : "idle", a, b);
  finish(&r);
  if (latency) r.tally.print("rx");
  return 0;
}
