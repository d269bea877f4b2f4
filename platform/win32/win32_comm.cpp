// Serial communications (kernel32).
#include "platform/win32/win32_layout.h"

using plat_win32::dword_ptr;

// Each size and offset check fails the build if plat::comm_dcb stops matching DCB. The sys()
// overloads below rely on this to hand the boundary record to kernel32 by cast. Without the
// checks, the system would read and write fields at the wrong places.
static_assert(sizeof(plat::comm_dcb) == sizeof(DCB), "DCB size");
static_assert(offsetof(plat::comm_dcb, length) == offsetof(DCB, DCBlength), "DCB.DCBlength");
static_assert(offsetof(plat::comm_dcb, baud_rate) == offsetof(DCB, BaudRate), "DCB.BaudRate");
// The flag bit-fields fill the 32-bit word between BaudRate and wReserved.
static_assert(offsetof(plat::comm_dcb, flags) == offsetof(DCB, BaudRate) + 4, "DCB flags");
static_assert(offsetof(plat::comm_dcb, reserved) == offsetof(DCB, wReserved), "DCB.wReserved");
static_assert(offsetof(plat::comm_dcb, xon_lim) == offsetof(DCB, XonLim), "DCB.XonLim");
static_assert(offsetof(plat::comm_dcb, xoff_lim) == offsetof(DCB, XoffLim), "DCB.XoffLim");
static_assert(offsetof(plat::comm_dcb, byte_size) == offsetof(DCB, ByteSize), "DCB.ByteSize");
static_assert(offsetof(plat::comm_dcb, parity) == offsetof(DCB, Parity), "DCB.Parity");
static_assert(offsetof(plat::comm_dcb, stop_bits) == offsetof(DCB, StopBits), "DCB.StopBits");
static_assert(offsetof(plat::comm_dcb, xon_char) == offsetof(DCB, XonChar), "DCB.XonChar");
static_assert(offsetof(plat::comm_dcb, xoff_char) == offsetof(DCB, XoffChar), "DCB.XoffChar");
static_assert(offsetof(plat::comm_dcb, error_char) == offsetof(DCB, ErrorChar), "DCB.ErrorChar");
static_assert(offsetof(plat::comm_dcb, eof_char) == offsetof(DCB, EofChar), "DCB.EofChar");
static_assert(offsetof(plat::comm_dcb, evt_char) == offsetof(DCB, EvtChar), "DCB.EvtChar");
static_assert(offsetof(plat::comm_dcb, reserved1) == offsetof(DCB, wReserved1), "DCB.wReserved1");

// The same guard for COMMTIMEOUTS: all five 32-bit timeouts must sit where the system expects
// them, in the same order.
static_assert(sizeof(plat::comm_timeouts) == sizeof(COMMTIMEOUTS), "COMMTIMEOUTS size");
static_assert(offsetof(plat::comm_timeouts, read_interval) ==
                  offsetof(COMMTIMEOUTS, ReadIntervalTimeout),
              "COMMTIMEOUTS.ReadIntervalTimeout");
static_assert(offsetof(plat::comm_timeouts, read_total_multiplier) ==
                  offsetof(COMMTIMEOUTS, ReadTotalTimeoutMultiplier),
              "COMMTIMEOUTS.ReadTotalTimeoutMultiplier");
static_assert(offsetof(plat::comm_timeouts, read_total_constant) ==
                  offsetof(COMMTIMEOUTS, ReadTotalTimeoutConstant),
              "COMMTIMEOUTS.ReadTotalTimeoutConstant");
static_assert(offsetof(plat::comm_timeouts, write_total_multiplier) ==
                  offsetof(COMMTIMEOUTS, WriteTotalTimeoutMultiplier),
              "COMMTIMEOUTS.WriteTotalTimeoutMultiplier");
static_assert(offsetof(plat::comm_timeouts, write_total_constant) ==
                  offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant),
              "COMMTIMEOUTS.WriteTotalTimeoutConstant");

namespace {

// Reinterprets the boundary record as the system's DCB; the layout checks above make this sound. A
// null pointer stays null.
LPDCB sys(plat::comm_dcb* dcb) { return reinterpret_cast<LPDCB>(dcb); }
// SetCommState and SetCommTimeouts take non-const pointers but only read.
LPDCB sys(const plat::comm_dcb* dcb) { return sys(const_cast<plat::comm_dcb*>(dcb)); }
LPCOMMTIMEOUTS sys(const plat::comm_timeouts* t) {
  return reinterpret_cast<LPCOMMTIMEOUTS>(const_cast<plat::comm_timeouts*>(t));
}

}  // namespace

namespace plat {

// Like every wrapper in this file, it turns the system's BOOL into bool by comparing with FALSE,
// so any nonzero success value reads as true. On false the reason stays in the thread's last-error
// value, and get_last_error can read it right after the call.
bool get_comm_state(handle h, comm_dcb* dcb) { return GetCommState(h, sys(dcb)) != FALSE; }
bool set_comm_state(handle h, const comm_dcb* dcb) { return SetCommState(h, sys(dcb)) != FALSE; }
bool set_comm_timeouts(handle h, const comm_timeouts* timeouts) {
  return SetCommTimeouts(h, sys(timeouts)) != FALSE;
}
// Sizes are requests in bytes; the driver may keep other queue sizes, and a false result says only
// that the request failed.
bool setup_comm(handle h, std::uint32_t in_queue, std::uint32_t out_queue) {
  return SetupComm(h, in_queue, out_queue) != FALSE;
}
// function is passed through unchanged, so callers use the system's escape codes (CLRRTS, SETDTR
// and so on) through their plat names.
bool escape_comm_function(handle h, std::uint32_t function) {
  return EscapeCommFunction(h, function) != FALSE;
}
// flags combine the system's PURGE_ bits; aborting pending reads or writes makes them complete
// with an error.
bool purge_comm(handle h, std::uint32_t flags) { return PurgeComm(h, flags) != FALSE; }

// The errors word receives the line-error bits that the call clears, and stat, when given, the two
// queue counts.
bool clear_comm_error(handle h, std::uint32_t* errors, comm_stat* stat) {
  // The boundary carries only the two queue counts of COMSTAT.
  COMSTAT full{};
  // When stat is null, no COMSTAT is asked for at all, so the local record stays zeroed and
  // unused.
  const BOOL ok = ClearCommError(h, dword_ptr(errors), stat != nullptr ? &full : nullptr);
  // The caller's record is written only on success, so after a failure it keeps whatever it held.
  if (ok && stat != nullptr) {
    stat->in_queue = full.cbInQue;
    stat->out_queue = full.cbOutQue;
  }
  return ok != FALSE;
}

// status receives the modem-status bits, such as MS_CTS_ON, and is meaningful only when the call
// returns true.
bool get_comm_modem_status(handle h, std::uint32_t* status) {
  return GetCommModemStatus(h, dword_ptr(status)) != FALSE;
}

}  // namespace plat
