/* A small HID client for checking the virtual device from the application's
 * side, the way a driver DLL would use it: SetupDi enumeration, attributes,
 * CreateFile, overlapped ReadFile, WriteFile and HidD_SetFeature.
 *
 *   hidprobe list
 *   hidprobe feature HEX9             HidD_SetFeature with one 9-byte report
 *   hidprobe getfeature               HidD_GetFeature, prints the 9 bytes
 *   hidprobe write HEX9 [HEX9 ...]    one WriteFile per report, in order
 *   hidprobe read COUNT TIMEOUT_MS    reads COUNT input reports; a read that does
 *                                     not complete in time is cancelled
 *   hidprobe unplug-watch TIMEOUT_MS SETTLE_MS
 *                                     waits in a read for the device to go away, then
 *                                     SETTLE_MS later tries a write, a feature report,
 *                                     another read and a fresh open on what is left,
 *                                     printing each error
 *
 * Every command prints one line per result and exits 0 only if all succeeded.
 * Device commands find the modem by vendor and product ID and keep a handle
 * open on it for their whole run, as the Nubix driver keeps its control handle;
 * "read" then opens a second, overlapped handle for the reads. */
#include <windows.h>
// windows.h first: the HID headers need its types.
#include <fcntl.h>
#include <hidsdi.h>
#include <io.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhid_protocol.h"

#define REPORT_SIZE (1 + VHID_REPORT_BYTES)

static void print_hex(const unsigned char* bytes, DWORD n) {
  for (DWORD i = 0; i < n; i++) printf("%s%02X", i ? " " : "", bytes[i]);
}

static int parse_hex(const char* text, unsigned char* out, int room) {
  int n = 0;
  while (*text) {
    if (*text == ' ' || *text == ':' || *text == '-') {
      text++;
      continue;
    }
    char pair[3] = {text[0], text[1], 0};
    char* end;
    if (!text[1] || n >= room) return -1;
    out[n++] = (unsigned char)strtoul(pair, &end, 16);
    if (*end) return -1;
    text += 2;
  }
  return n;
}

/* Walks the present HID interfaces. With print set, lists them all; otherwise
 * stops at the modem and copies its path. Returns the modem's index or -1. */
static int walk_interfaces(BOOL print, char* path, size_t path_size) {
  GUID hid_guid;
  HidD_GetHidGuid(&hid_guid);
  HDEVINFO set = SetupDiGetClassDevsA(&hid_guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    printf("enumerate error=%lu\n", GetLastError());
    return -1;
  }
  int found = -1;
  SP_DEVICE_INTERFACE_DATA iface = {.cbSize = sizeof(iface)};
  DWORD index = 0;
  for (;; index++) {
    if (!SetupDiEnumDeviceInterfaces(set, NULL, &hid_guid, index, &iface)) {
      if (print) printf("end index=%lu error=%lu\n", index, GetLastError());
      break;
    }
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &iface, NULL, 0, &size, NULL);
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = size ? malloc(size) : NULL;
    if (!detail) continue;
    detail->cbSize = sizeof(*detail);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, NULL, NULL)) {
      free(detail);
      continue;
    }
    HANDLE h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    HIDD_ATTRIBUTES attr = {.Size = sizeof(attr)};
    BOOL have_attr = h != INVALID_HANDLE_VALUE && HidD_GetAttributes(h, &attr);
    BOOL is_modem =
        have_attr && attr.VendorID == VHID_VENDOR_ID && attr.ProductID == VHID_PRODUCT_ID;
    if (print) {
      HIDP_CAPS caps = {0};
      PHIDP_PREPARSED_DATA preparsed;
      if (have_attr && HidD_GetPreparsedData(h, &preparsed)) {
        HidP_GetCaps(preparsed, &caps);
        HidD_FreePreparsedData(preparsed);
      }
      printf("iface index=%lu vid=%04X pid=%04X input=%u output=%u feature=%u modem=%d path=%s\n",
             index, attr.VendorID, attr.ProductID, caps.InputReportByteLength,
             caps.OutputReportByteLength, caps.FeatureReportByteLength, is_modem,
             detail->DevicePath);
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (is_modem && found < 0) {
      found = (int)index;
      if (path) snprintf(path, path_size, "%s", detail->DevicePath);
    }
    free(detail);
    if (found >= 0 && !print) break;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

static HANDLE open_modem(char* path, size_t path_size) {
  if (walk_interfaces(FALSE, path, path_size) < 0) {
    printf("modem not found\n");
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) printf("open error=%lu\n", GetLastError());
  return h;
}

static int cmd_list(void) { return walk_interfaces(TRUE, NULL, 0) >= 0 ? 0 : 1; }

static int cmd_feature(const char* hex) {
  unsigned char report[REPORT_SIZE];
  if (parse_hex(hex, report, sizeof(report)) != REPORT_SIZE) {
    printf("feature needs %d hex bytes\n", REPORT_SIZE);
    return 2;
  }
  char path[MAX_PATH];
  HANDLE h = open_modem(path, sizeof(path));
  if (h == INVALID_HANDLE_VALUE) return 1;
  BOOL ok = HidD_SetFeature(h, report, sizeof(report));
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    printf("feature error=%lu\n", error);
    return 1;
  }
  printf("feature ok\n");
  return 0;
}

static int cmd_getfeature(void) {
  char path[MAX_PATH];
  HANDLE h = open_modem(path, sizeof(path));
  if (h == INVALID_HANDLE_VALUE) return 1;
  unsigned char report[REPORT_SIZE] = {0};
  BOOL ok = HidD_GetFeature(h, report, sizeof(report));
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    printf("getfeature error=%lu\n", error);
    return 1;
  }
  printf("getfeature ");
  print_hex(report, sizeof(report));
  printf("\n");
  return 0;
}

static int cmd_write(int count, char** hex) {
  char path[MAX_PATH];
  HANDLE control = open_modem(path, sizeof(path));
  if (control == INVALID_HANDLE_VALUE) return 1;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    printf("open error=%lu\n", GetLastError());
    CloseHandle(control);
    return 1;
  }
  int failed = 0;
  for (int i = 0; i < count && !failed; i++) {
    unsigned char report[REPORT_SIZE];
    if (parse_hex(hex[i], report, sizeof(report)) != REPORT_SIZE) {
      printf("write needs %d hex bytes per report\n", REPORT_SIZE);
      failed = 1;
      break;
    }
    DWORD written = 0;
    if (WriteFile(h, report, sizeof(report), &written, NULL)) {
      printf("write ok n=%lu\n", written);
    } else {
      printf("write error=%lu\n", GetLastError());
      failed = 1;
    }
  }
  CloseHandle(h);
  CloseHandle(control);
  return failed;
}

static int cmd_read(int count, DWORD timeout_ms) {
  char path[MAX_PATH];
  HANDLE control = open_modem(path, sizeof(path));
  if (control == INVALID_HANDLE_VALUE) return 1;
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (h == INVALID_HANDLE_VALUE || !event) {
    printf("open error=%lu\n", GetLastError());
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (event) CloseHandle(event);
    CloseHandle(control);
    return 1;
  }
  printf("opened\n");
  fflush(stdout);
  int failed = 0;
  for (int i = 0; i < count && !failed; i++) {
    unsigned char report[REPORT_SIZE + 8];
    OVERLAPPED ov = {.hEvent = event};
    DWORD got = 0;
    DWORD start = GetTickCount();
    ResetEvent(event);
    BOOL ok = ReadFile(h, report, REPORT_SIZE, &got, &ov);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event, timeout_ms) == WAIT_TIMEOUT) {
        CancelIoEx(h, &ov);
        ok = GetOverlappedResult(h, &ov, &got, TRUE);
        error = ok ? 0 : GetLastError();
        printf("read timeout after=%lu cancel error=%lu\n", GetTickCount() - start, error);
        failed = 1;
        break;
      }
      ok = GetOverlappedResult(h, &ov, &got, TRUE);
      error = ok ? 0 : GetLastError();
    }
    if (ok) {
      printf("read n=%lu data=", got);
      print_hex(report, got);
      printf("\n");
    } else {
      printf("read error=%lu after=%lu\n", error, GetTickCount() - start);
      failed = 1;
    }
    fflush(stdout);
  }
  CloseHandle(event);
  CloseHandle(h);
  CloseHandle(control);
  return failed;
}

/* What an application meets when its device is removed under it. */
static int cmd_unplug_watch(DWORD timeout_ms, DWORD settle_ms) {
  char path[MAX_PATH];
  HANDLE control = open_modem(path, sizeof(path));
  if (control == INVALID_HANDLE_VALUE) return 1;
  HANDLE reader = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  HANDLE writer = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  int failed = reader == INVALID_HANDLE_VALUE || writer == INVALID_HANDLE_VALUE || !event;
  if (failed) {
    printf("open error=%lu\n", GetLastError());
  } else {
    printf("opened\n");
    fflush(stdout);
    unsigned char report[REPORT_SIZE];
    OVERLAPPED ov = {.hEvent = event};
    DWORD got = 0, error = 0;
    BOOL ok = ReadFile(reader, report, REPORT_SIZE, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event, timeout_ms) == WAIT_TIMEOUT) {
        CancelIoEx(reader, &ov);
        GetOverlappedResult(reader, &ov, &got, TRUE);
        printf("read still waiting after=%lu\n", timeout_ms);
        failed = 1;
      } else {
        ok = GetOverlappedResult(reader, &ov, &got, TRUE);
      }
    }
    error = ok ? 0 : GetLastError();
    if (!failed) {
      printf("read %s error=%lu n=%lu\n", ok ? "completed" : "failed", error, got);
      /* The read fails as the removal starts; what follows is checked once it
       * has had time to finish. */
      Sleep(settle_ms);
      DWORD removed_at = GetTickCount();
      static const unsigned char data[REPORT_SIZE] = {0,    0xC0, 0xC0, 0xC0, 0xC0,
                                                      0xC0, 0xC0, 0xC0, 0xC0};
      DWORD written = 0;
      ok = WriteFile(writer, data, sizeof(data), &written, NULL);
      printf("write %s error=%lu\n", ok ? "ok" : "failed", ok ? 0 : GetLastError());
      unsigned char feature[REPORT_SIZE];
      memcpy(feature, data, sizeof(feature));
      ok = HidD_SetFeature(control, feature, sizeof(feature));
      printf("feature %s error=%lu\n", ok ? "ok" : "failed", ok ? 0 : GetLastError());
      ok = ReadFile(reader, report, REPORT_SIZE, &got, &ov);
      error = ok ? 0 : GetLastError();
      if (!ok && error == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(reader, &ov, &got, TRUE);
        error = ok ? 0 : GetLastError();
      }
      printf("read again %s error=%lu\n", ok ? "ok" : "failed", error);
      HANDLE again = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
      printf("reopen %s error=%lu\n", again != INVALID_HANDLE_VALUE ? "ok" : "failed",
             again != INVALID_HANDLE_VALUE ? 0 : GetLastError());
      if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
      printf("checks took=%lu\n", GetTickCount() - removed_at);
    }
  }
  if (event) CloseHandle(event);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  CloseHandle(control);
  return failed;
}

int main(int argc, char** argv) {
  /* Plain \n line ends: the output is read by shell scripts. */
  _setmode(_fileno(stdout), _O_BINARY);
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 2 && !strcmp(argv[1], "list")) return cmd_list();
  if (argc == 3 && !strcmp(argv[1], "feature")) return cmd_feature(argv[2]);
  if (argc == 2 && !strcmp(argv[1], "getfeature")) return cmd_getfeature();
  if (argc >= 3 && !strcmp(argv[1], "write")) return cmd_write(argc - 2, argv + 2);
  if (argc == 4 && !strcmp(argv[1], "unplug-watch"))
    return cmd_unplug_watch((DWORD)strtoul(argv[2], NULL, 0), (DWORD)strtoul(argv[3], NULL, 0));
  if (argc == 4 && !strcmp(argv[1], "read"))
    return cmd_read(atoi(argv[2]), (DWORD)strtoul(argv[3], NULL, 0));
  fprintf(stderr,
          "usage: hidprobe list | feature HEX9 | getfeature | write HEX9... | read COUNT "
          "TIMEOUT_MS | unplug-watch TIMEOUT_MS SETTLE_MS\n");
  return 2;
}
