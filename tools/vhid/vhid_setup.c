/*
 * Finds, creates and removes the root-enumerated virtual device through SetupAPI. Registration
 * checks and unplug both go through for_each_instance, which walks the HID device class and hands
 * each instance whose hardware ID list holds VHID_HARDWARE_ID to a callback. Plugging registers a
 * new device element with that hardware ID, has the driver installed from the INF, then polls the
 * present HID interfaces until one whose path holds the device name appears or the timeout passes.
 */
#include "vhid_setup.h"

#include <newdev.h>
#include <setupapi.h>
#include <string.h>

/* initguid.h first: the GUIDs are defined here instead of needing a library that
 * holds them. */
// clang-format off
#include <initguid.h>
#include <devguid.h>
#include <hidclass.h>
// clang-format on

#include "vhid_protocol.h"

static BOOL matches_hardware_id(HDEVINFO set, SP_DEVINFO_DATA* device) {
  char ids[512];
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, (BYTE*)ids,
                                         sizeof(ids) - 2, NULL))
    return FALSE;
  // Reading at most size-2 bytes and zeroing the last two ensures the string list ends in two NULs
  // even when the property filled its space, so the walk below stops inside the buffer.
  ids[sizeof(ids) - 2] = ids[sizeof(ids) - 1] = 0;
  for (const char* id = ids; *id; id += strlen(id) + 1) {
    if (!lstrcmpiA(id, VHID_HARDWARE_ID)) return TRUE;
  }
  return FALSE;
}

/* Runs fn on every registered instance; returns how many matched, or -1 with
 * the last-error value of the first failure of fn. */
static int for_each_instance(BOOL (*fn)(HDEVINFO, SP_DEVINFO_DATA*)) {
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_HIDCLASS, NULL, NULL, 0);
  if (set == INVALID_HANDLE_VALUE) return -1;
  SP_DEVINFO_DATA device = {.cbSize = sizeof(device)};
  int matched = 0;
  DWORD failure = 0;
  // Enumeration fails once i passes the last element, which ends the loop; after a failure of fn,
  // later matches are still counted and handed to fn, but only the first error is kept.
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); i++) {
    if (!matches_hardware_id(set, &device)) continue;
    matched++;
    // A null fn only counts matches, as vhid_registered uses it.
    if (fn && !fn(set, &device) && !failure) failure = GetLastError();
  }
  SetupDiDestroyDeviceInfoList(set);
  if (failure) {
    SetLastError(failure);
    return -1;
  }
  return matched;
}

static BOOL remove_instance(HDEVINFO set, SP_DEVINFO_DATA* device) {
  return SetupDiCallClassInstaller(DIF_REMOVE, set, device);
}

BOOL vhid_registered(void) { return for_each_instance(NULL) > 0; }

BOOL vhid_unplug(void) {
  int removed = for_each_instance(remove_instance);
  if (removed < 0) return FALSE;
  if (removed == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL vhid_interface_present(void) {
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_HID, NULL, NULL,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return FALSE;
  SP_DEVICE_INTERFACE_DATA iface = {.cbSize = sizeof(iface)};
  BOOL found = FALSE;
  for (DWORD i = 0;
       !found && SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_HID, i, &iface); i++) {
    // MAX_PATH bytes are left for DevicePath beyond the fixed part; a longer path makes the detail
    // call fail and that interface is skipped.
    char buffer[sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) + MAX_PATH];
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = (void*)buffer;
    // cbSize takes the size of the fixed structure, not of the whole buffer.
    detail->cbSize = sizeof(*detail);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof(buffer), NULL, NULL))
      continue;
    // Lowercasing makes the match independent of the case the path uses for the name.
    CharLowerA(detail->DevicePath);
    found = strstr(detail->DevicePath, "#" VHID_DEVICE_NAME "#") != NULL;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

/* The driver starts the device in the background after the install returns. */
static BOOL wait_present(DWORD timeout_ms) {
  DWORD start = GetTickCount();
  while (!vhid_interface_present()) {
    // Unsigned subtraction survives the tick counter wrapping: start 0xFFFFFFF0 and now 0x10 give
    // 32 ms.
    if (GetTickCount() - start >= timeout_ms) {
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    Sleep(10);
  }
  return TRUE;
}

BOOL vhid_plug(const char* inf_path, DWORD timeout_ms) {
  char full_inf[MAX_PATH];
  DWORD n = GetFullPathNameA(inf_path, sizeof(full_inf), full_inf, NULL);
  // A result at or above the buffer size is the size that would have been needed, so the path did
  // not fit.
  if (n == 0 || n >= sizeof(full_inf)) return FALSE;
  // An already registered device gets no second instance.
  if (vhid_registered()) return wait_present(timeout_ms);

  HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_HIDCLASS, NULL);
  if (set == INVALID_HANDLE_VALUE) return FALSE;
  SP_DEVINFO_DATA device = {.cbSize = sizeof(device)};
  /* The hardware ID property is a list of strings ended by an empty one. */
  static const char hardware_ids[] = VHID_HARDWARE_ID "\0";
  BOOL ok = SetupDiCreateDeviceInfoA(set, VHID_INSTANCE_NAME, &GUID_DEVCLASS_HIDCLASS, NULL, NULL,
                                     0, &device) &&
            SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                              (const BYTE*)hardware_ids, sizeof(hardware_ids)) &&
            SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
  // The error is saved first because destroying the list may overwrite it.
  DWORD error = ok ? 0 : GetLastError();
  SetupDiDestroyDeviceInfoList(set);
  if (!ok) {
    SetLastError(error);
    return FALSE;
  }
  BOOL reboot = FALSE;
  if (!UpdateDriverForPlugAndPlayDevicesA(NULL, VHID_HARDWARE_ID, full_inf, INSTALLFLAG_FORCE,
                                          &reboot))
    return FALSE;
  return wait_present(timeout_ms);
}
