/*
 * Turns a latched debug value back into text that names the failing system call. Each driver
 * family has its own table, because both families reuse the same location values for different
 * calls. The caller must therefore pick the function of the family that latched the value. Both
 * functions mask away the low 16 bits, where the error number sits, and then scan the table for an
 * exact match.
 */
#include "frame/locations.h"

namespace {
// One row: a location with its low half zero, and a static text.
struct named {
  std::uint32_t location;
  const char* name;
};

const named serial_names[] = {
    {serial_loc::OPEN_CREATE_FILE, "port open: CreateFileA"},
    {serial_loc::OPEN_GET_STATE, "port open: GetCommState"},
    {serial_loc::OPEN_SET_STATE, "port open: SetCommState"},
    {serial_loc::OPEN_SET_TIMEOUTS, "port open: SetCommTimeouts"},
    {serial_loc::OPEN_CLEAR_RTS, "port open: clear RTS"},
    {serial_loc::OPEN_CLEAR_DTR, "port open: clear DTR"},
    {serial_loc::OPEN_SETUP_COMM, "port open: SetupComm"},
    {serial_loc::OPEN_PURGE, "port open: PurgeComm"},
    {serial_loc::OPEN_SET_DTR, "port open: set DTR"},
    {serial_loc::OPEN_SET_RTS, "port open: set RTS"},
    {serial_loc::CLOSE_CLEAR_RTS, "port close: clear RTS"},
    {serial_loc::CLOSE_CLEAR_DTR, "port close: clear DTR"},
    {serial_loc::CLOSE_PURGE, "port close: PurgeComm"},
    {serial_loc::POLL_STATUS, "receive: ClearCommError"},
    {serial_loc::POLL_READ, "receive: ReadFile"},
    {serial_loc::SEND_PURGE_INPUT, "send: PurgeComm of the input"},
    {serial_loc::SEND_WRITE, "send: WriteFile"},
    {serial_loc::TX_BUFFER_STATUS, "transmit buffer: ClearCommError"},
    {serial_loc::STATE_STATUS, "channel state: ClearCommError"},
    {serial_loc::STATE_MODEM_STATUS, "channel state: GetCommModemStatus"},
};

const named nubix_names[] = {
    {nubix_loc::BIND_LOAD, "HID.DLL cannot be loaded"},
    {nubix_loc::BIND_ENTRY_POINT, "HID.DLL entry point missing"},
    {nubix_loc::DISCOVER_CLASS_DEVS, "discovery: SetupDiGetClassDevsA"},
    {nubix_loc::DISCOVER_NOT_FOUND, "discovery: no Nubix modem present"},
    {nubix_loc::OPEN_READ_HANDLE, "device open: read handle"},
    {nubix_loc::OPEN_WRITE_HANDLE, "device open: write handle"},
    {nubix_loc::START_READER, "device open: reader thread"},
    {nubix_loc::MODE_REPORT, "mode report: HidD_SetFeature"},
    {nubix_loc::RECEIVE_RECONNECT, "receive: reconnect failed"},
    {nubix_loc::SEND_RECONNECT, "send: reconnect failed"},
    {nubix_loc::SEND_TXDELAY_REPORT, "send: TX delay report write"},
    {nubix_loc::SEND_DATA_REPORT, "send: data report write"},
    {nubix_loc::READER_FAILED, "reader thread: read failed"},
};

// Linear scan; the first matching row wins, and no match gives null.
template <std::size_t N>
const char* lookup(const named (&table)[N], std::uint32_t location) {
  for (const named& n : table)
    if (n.location == location) return n.name;
  return nullptr;
}
}  // namespace

const char* serial_location_name(std::uint32_t location) {
  // Example: 0x20050000 latched with error 87 (0x57) reads 0x20050057; masking gives back
  // 0x20050000, which is the SetCommTimeouts row.
  return lookup(serial_names, location & 0xFFFF0000u);
}
// Here 0x20010000 names the HID.DLL load, not the port's CreateFileA.
const char* nubix_location_name(std::uint32_t location) {
  return lookup(nubix_names, location & 0xFFFF0000u);
}
