/* Plugging and unplugging the virtual device: installing the root-enumerated
 * device with its driver, and removing it again, as Device Manager would. */
#ifndef VHID_SETUP_H
#define VHID_SETUP_H

#include <windows.h>

/* Creates the device and installs the driver from inf_path (absolute or
 * relative), then waits up to timeout_ms for its HID interface to appear. FALSE
 * with the last-error value set on failure (ERROR_TIMEOUT if the interface did
 * not appear); a device that is already registered is only waited for. */
BOOL vhid_plug(const char* inf_path, DWORD timeout_ms);

/* TRUE if the device's HID interface is present. */
BOOL vhid_interface_present(void);

/* Removes every present instance of the device. FALSE with the last-error value
 * set if one could not be removed, or ERROR_NOT_FOUND if none was present. */
BOOL vhid_unplug(void);

/* TRUE if an instance of the device is registered. */
BOOL vhid_registered(void);

#endif
