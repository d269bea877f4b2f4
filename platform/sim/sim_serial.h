// The simulated serial world: COM1 to COM4, each present or not, and the
// modem end of each line under the test's control. The driver side is the
// comm part of platform/platform.h; this is what a test holds.
//
// Like a real port: one open at a time (a second open fails with 5), queue
// counts as ClearCommError reports them, CTS flow control that keeps written
// bytes in the output queue while CTS is low, overlapped one-byte reads that
// wait for their byte when the input is empty (all time-outs 0), PurgeComm
// that aborts pending operations with 995. Every call counts for
// sim::fail_call under its Win32 name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace sim {

// A time-stamped entry of a port's own log: the driver's line commands
// ("CLRRTS", "SETDTR", ...), "open", "close" and "purge <flags>".
struct port_event {
  std::uint64_t at_ms;  // simulated time
  std::string what;
};

// The test's handle on one port; cheap to copy, all state lives in the world.
class com_port {
 public:
  explicit com_port(int number) : number_(number) {}
  int number() const { return number_; }

  // Absent while open: the open handle's calls fail as Wine's do when the
  // pseudo-terminal goes away (reads 109, the rest 21); present again, the
  // port opens anew.
  void set_present(bool present);
  // While absent, an open still answers a handle, but no port is behind it:
  // every call on it fails with 1 (Wine, for a mapped name whose device is
  // gone).
  void set_opens_when_absent(bool on);
  bool is_open() const;
  int opens() const;  // successful opens since serial_install

  // Settings as the driver left them; set_dcb gives the values a fresh open
  // reads back (what another program left on the port).
  plat::comm_dcb dcb() const;
  void set_dcb(const plat::comm_dcb& dcb);
  plat::comm_timeouts timeouts() const;
  std::uint32_t in_queue_size() const;
  std::uint32_t out_queue_size() const;

  // The modem end. Without a modem CTS is low and nothing answers.
  void attach_modem();
  void detach_modem();
  void set_cts(bool high);  // low holds the output while CTS flow is on
  bool rts() const;
  bool dtr() const;
  std::vector<port_event> events() const;

  // Bytes from the modem to the driver; beyond the input queue's size they
  // are lost as on a real port (ClearCommError then reports CE_RXOVER).
  void inject(const std::vector<std::uint8_t>& bytes);
  // Bytes the modem has received from the driver since the last call.
  std::vector<std::uint8_t> take_received();
  std::uint32_t in_queue() const;
  std::uint32_t out_queue() const;

  // Wine answers every overlapped read with ERROR_IO_PENDING, even for a byte
  // already waiting; this makes the port do the same.
  void set_reads_always_pend(bool on);
  // Wine counts no output on a pseudo-terminal, not even while a write still
  // pends; this makes ClearCommError do the same.
  void set_output_count_hidden(bool on);
  // Operations started with an overlapped record that was still in use by a
  // pending one: undefined on Windows, so a correct driver never does it.
  int overlapped_misuse() const;

 private:
  int number_;
};

// Installs the serial world (sim::reset() removes it): all four ports exist as
// names, the listed ones are present, none has a modem, lines are low.
void serial_install(const std::vector<int>& present);
com_port com(int number);

// Holding a comm call for a test: sim::hold_next_call (platform/sim/sim.h).

}  // namespace sim
