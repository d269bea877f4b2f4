// Location codes latched by record_error: area byte (bits 31-24), step byte
// (bits 23-16). Each names the one system call that failed.
#pragma once

#include <cstdint>

namespace serial_loc {
// The low 16 bits are zero so that the error number record_error adds lands there; area 0x20 here
// is port open, with its steps numbered within it.
constexpr std::uint32_t OPEN_CREATE_FILE = 0x20010000;
constexpr std::uint32_t OPEN_GET_STATE = 0x20030000;
constexpr std::uint32_t OPEN_SET_STATE = 0x20040000;
constexpr std::uint32_t OPEN_SET_TIMEOUTS = 0x20050000;
constexpr std::uint32_t OPEN_CLEAR_RTS = 0x20060000;
constexpr std::uint32_t OPEN_CLEAR_DTR = 0x20070000;
constexpr std::uint32_t OPEN_SETUP_COMM = 0x20080000;
constexpr std::uint32_t OPEN_PURGE = 0x20090000;
constexpr std::uint32_t OPEN_SET_DTR = 0x200A0000;
constexpr std::uint32_t OPEN_SET_RTS = 0x200B0000;
// Area 0x21: port close.
constexpr std::uint32_t CLOSE_CLEAR_RTS = 0x21010000;
constexpr std::uint32_t CLOSE_CLEAR_DTR = 0x21020000;
constexpr std::uint32_t CLOSE_PURGE = 0x21030000;
// Area 0x23 is the receive poll; 0x24 is send, 0x25 the transmit-buffer query and 0x28 channel
// state.
constexpr std::uint32_t POLL_STATUS = 0x23010000;
constexpr std::uint32_t POLL_READ = 0x23020000;
constexpr std::uint32_t SEND_PURGE_INPUT = 0x24010000;
constexpr std::uint32_t SEND_WRITE = 0x24020000;
constexpr std::uint32_t TX_BUFFER_STATUS = 0x25010000;
constexpr std::uint32_t STATE_STATUS = 0x28010000;
constexpr std::uint32_t STATE_MODEM_STATUS = 0x28020000;
}  // namespace serial_loc

namespace nubix_loc {
// These values reuse the serial ones, 0x20010000 among them, so a latched code names a call only
// together with the family that latched it.
constexpr std::uint32_t BIND_LOAD = 0x20010000;
constexpr std::uint32_t BIND_ENTRY_POINT = 0x20020000;
// Area 0x21 here covers discovery and device open, unlike serial's port close.
constexpr std::uint32_t DISCOVER_CLASS_DEVS = 0x21010000;
constexpr std::uint32_t DISCOVER_NOT_FOUND = 0x21020000;
constexpr std::uint32_t OPEN_READ_HANDLE = 0x21030000;
constexpr std::uint32_t OPEN_WRITE_HANDLE = 0x21040000;
constexpr std::uint32_t START_READER = 0x21050000;
constexpr std::uint32_t MODE_REPORT = 0x22010000;
constexpr std::uint32_t RECEIVE_RECONNECT = 0x23010000;
constexpr std::uint32_t SEND_RECONNECT = 0x24010000;
constexpr std::uint32_t SEND_TXDELAY_REPORT = 0x24020000;
constexpr std::uint32_t SEND_DATA_REPORT = 0x24030000;
constexpr std::uint32_t READER_FAILED = 0x25010000;
}  // namespace nubix_loc

// For tools that show a latched "Debug" value to a person; null when unknown.
const char* serial_location_name(std::uint32_t location);
// Both lookups mask the low half, so the whole latched value may be passed as it stands.
const char* nubix_location_name(std::uint32_t location);
