// The simulated serial ports and the comm functions of the platform boundary.
#include "platform/sim/sim_serial.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/sim/sim.h"

namespace sim {
namespace {

constexpr std::uint32_t ERR_NOT_FOUND = 1168;  // CancelIoEx: nothing to cancel
// Reported by ClearCommError once inject has dropped bytes past the input queue's size; reading it
// clears the flag.
constexpr std::uint32_t CE_RXOVER = 0x0001;
// DSR and RLSD are reported together by GetCommModemStatus, and only while a modem is attached;
// CTS is reported on its own.
constexpr std::uint32_t MS_DSR_ON = 0x20;
constexpr std::uint32_t MS_RLSD_ON = 0x80;

// A read completes only when got reaches size. An abort or cancel before that completes it with
// got, so bytes already copied into the caller's buffer still count.
struct pending_read {
  plat::overlapped* ov;
  std::uint8_t* buffer;
  std::uint32_t size;
  std::uint32_t got;
};

// The bytes stay in the caller's buffer until they go out, as with a real
// overlapped write: a caller that reuses the buffer early sends the new bytes.
struct pending_write {
  plat::overlapped* ov;
  const std::uint8_t* data;
  std::uint32_t size;
};

// One port; guarded by the machine lock.
struct port_state {
  bool present = false;
  std::uint64_t open_id = 0;  // the open handle's id, 0 while closed
  // The open handle the port went away under; it answers as Wine's do.
  std::uint64_t lost_id = 0;
  // When set, opening an absent port hands out a ghost handle. It gets a fresh id, but that id is
  // never stored as open_id.
  bool opens_when_absent = false;
  // Counts only opens of a present port; ghost opens are not counted.
  int opens = 0;
  plat::comm_dcb dcb{};
  plat::comm_timeouts timeouts{};
  // inject drops bytes beyond in_size. out_size is only stored by SetupComm and read back by the
  // test.
  std::uint32_t in_size = 4096;
  std::uint32_t out_size = 4096;
  bool modem = false;
  bool cts = false;
  bool rts = false;
  bool dtr = false;
  bool reads_pend = false;
  bool output_count_hidden = false;
  bool overrun = false;
  // Bumped when an operation starts with a record still held by one of this port's pending reads
  // or writes.
  int misuse = 0;
  std::deque<std::uint8_t> input;
  std::vector<std::uint8_t> received;  // what the modem got
  std::deque<pending_write> output;    // oldest first
  std::vector<pending_read> reads;
  std::vector<port_event> events;
};

// Indexed by port number minus one; serial_install rebuilds all four.
std::array<port_state, 4> g_ports;
// Ids are never reused and start at 1, since 0 means closed. A handle from an earlier open can
// therefore never match a later open_id.
std::uint64_t g_next_open_id = 1;

plat::comm_dcb fresh_dcb() {
  plat::comm_dcb d{};
  d.length = sizeof d;
  d.baud_rate = 9600;
  // Bits 4-5 hold DTR control and bits 12-13 hold RTS control, both 1 here. apply_line_controls
  // therefore raises both lines on an open.
  d.flags = plat::DCB_BINARY | (1u << 4) | (1u << 12);  // DTR and RTS control ENABLE
  d.xon_lim = 2048;
  d.xoff_lim = 512;
  d.byte_size = 8;
  d.xon_char = 0x11;
  d.xoff_char = 0x13;
  return d;
}

// Throws std::out_of_range for any number outside 1..4, because of at().
port_state& port_at(int number) { return g_ports.at(static_cast<std::size_t>(number - 1)); }

void log_event(port_state& p, const std::string& what) {
  p.events.push_back(port_event{now_ms(), what});
}

bool output_held(const port_state& p) {
  return (p.dcb.flags & plat::DCB_OUTX_CTS_FLOW) != 0 && !p.cts;
}

// Whole pending writes are summed, because drain_output only ever sends a write complete.
std::uint32_t output_count(const port_state& p) {
  std::uint32_t n = 0;
  for (const pending_write& w : p.output) n += w.size;
  return n;
}

// Lock held. Sends what CTS lets through; the line itself is instant.
void drain_output(port_state& p) {
  // Holding is all or nothing: while CTS is low under CTS flow, every queued write waits.
  // Otherwise every write leaves in FIFO order with all its bytes. Without a modem the bytes are
  // not recorded, but the writes still complete.
  if (output_held(p)) return;
  while (!p.output.empty()) {
    pending_write& w = p.output.front();
    if (p.modem) p.received.insert(p.received.end(), w.data, w.data + w.size);
    io_complete(w.ov, 0, w.size);
    p.output.pop_front();
  }
}

// Lock held. Moves waiting input into a read; true when it is filled.
bool fill_read(port_state& p, pending_read& r) {
  // Takes what is there even if it is too little. A partly filled read keeps its bytes in the
  // caller's buffer and gets the rest on a later inject.
  while (r.got < r.size && !p.input.empty()) {
    r.buffer[r.got++] = p.input.front();
    p.input.pop_front();
  }
  return r.got == r.size;
}

void serve_reads(port_state& p) {
  // Reads are served oldest first. An unfilled read empties the input, so the reads behind it get
  // nothing until more bytes come.
  for (auto it = p.reads.begin(); it != p.reads.end();) {
    if (fill_read(p, *it)) {
      io_complete(it->ov, 0, it->size);
      it = p.reads.erase(it);
    } else {
      ++it;
    }
  }
}

// Lock held.
void abort_reads(port_state& p) {
  // Partial byte counts are reported, so the caller can keep bytes a read had already taken.
  for (pending_read& r : p.reads) io_complete(r.ov, plat::ERR_OPERATION_ABORTED, r.got);
  p.reads.clear();
}

void abort_writes(port_state& p) {
  for (pending_write& w : p.output) io_complete(w.ov, plat::ERR_OPERATION_ABORTED, 0);
  p.output.clear();
}

bool record_in_use(const port_state& p, const plat::overlapped* ov) {
  for (const pending_read& r : p.reads)
    if (r.ov == ov) return true;
  for (const pending_write& w : p.output)
    if (w.ov == ov) return true;
  return false;
}

void apply_line_controls(port_state& p) {
  // DTR or RTS control 0 forces the line low and 1 forces it high. Values 2 and 3 leave the line
  // as it was; for example, DTR control 2 keeps dtr unchanged.
  const std::uint32_t dtr_control = (p.dcb.flags >> 4) & 3;
  const std::uint32_t rts_control = (p.dcb.flags >> 12) & 3;
  if (dtr_control < 2) p.dtr = dtr_control == 1;
  if (rts_control < 2) p.rts = rts_control == 1;
}

constexpr std::uint32_t ERR_INVALID_FUNCTION = 1;

struct com_file : file_object {
  int number;
  std::uint64_t id;
  bool ghost;  // opened while absent: no serial port behind it
  com_file(int n, std::uint64_t i, bool g = false) : number(n), id(i), ghost(g) {}

  // Lock held: the port while this handle is its open one.
  port_state* port() {
    port_state& p = port_at(number);
    // Null for a ghost, after this handle closed, after the port went away, or once the port was
    // reopened under a newer id.
    return !ghost && p.open_id == id ? &p : nullptr;
  }
  // Lock held: the error a call on this handle gets when port() is null.
  std::uint32_t dead_error(std::uint32_t if_lost) {
    if (ghost) return ERR_INVALID_FUNCTION;
    // Only the handle the port disappeared under gets the call's own error. A closed or superseded
    // handle gets ERR_INVALID_HANDLE.
    return port_at(number).lost_id == id ? if_lost : plat::ERR_INVALID_HANDLE;
  }

  // The record is the caller's; marking it pending needs the lock released.
  bool start(plat::overlapped* ov, const char* function) {
    if (ov == nullptr) {
      // Every handle here is overlapped, which needs a record.
      plat::set_last_error(plat::ERR_INVALID_PARAMETER);
      return false;
    }
    {
      guard g(machine_lock());
      port_state* p = port();
      if (p == nullptr) {
        plat::set_last_error(dead_error(std::string(function) == "ReadFile" ? plat::ERR_BROKEN_PIPE
                                                                            : plat::ERR_NOT_READY));
        return false;
      }
      // Misuse is only counted, never refused, so the operation still goes on with the shared
      // record.
      if (record_in_use(*p, ov)) ++p->misuse;
    }
    // Marked outside the lock, as the comment above requires. read and write must therefore check
    // the port again once they retake the lock.
    io_mark_pending(ov);
    return true;
  }

  bool read(void* buffer, std::uint32_t size, std::uint32_t* done, plat::overlapped* ov) override {
    if (done != nullptr) *done = 0;
    if (!start(ov, "ReadFile")) return false;
    guard g(machine_lock());
    port_state* p = port();
    // The port can vanish between start releasing the lock and this point. The record is already
    // marked pending, so it has to be failed explicitly.
    if (p == nullptr) {
      const std::uint32_t e = dead_error(plat::ERR_BROKEN_PIPE);
      io_fail_at_once(ov);
      plat::set_last_error(e);
      return false;
    }
    pending_read r{ov, static_cast<std::uint8_t*>(buffer), size, 0};
    // A read that can be filled from waiting input completes its record now. With reads_pend set,
    // the caller still sees ERR_IO_PENDING and must collect the result from the record.
    if (fill_read(*p, r)) {
      io_complete(ov, 0, size);
      if (!p->reads_pend) {
        if (done != nullptr) *done = size;
        return true;
      }
    } else {
      // All time-outs 0: the read waits for its bytes.
      p->reads.push_back(r);
    }
    plat::set_last_error(plat::ERR_IO_PENDING);
    return false;
  }

  bool write(const void* buffer, std::uint32_t size, std::uint32_t* done,
             plat::overlapped* ov) override {
    if (done != nullptr) *done = 0;
    if (!start(ov, "WriteFile")) return false;
    guard g(machine_lock());
    port_state* p = port();
    if (p == nullptr) {
      const std::uint32_t e = dead_error(plat::ERR_NOT_READY);
      io_fail_at_once(ov);
      plat::set_last_error(e);
      return false;
    }
    // The new write goes to the back of the queue. If CTS holds the output, it waits behind any
    // earlier writes.
    p->output.push_back(pending_write{ov, static_cast<const std::uint8_t*>(buffer), size});
    drain_output(*p);
    // Because draining is all or nothing, an empty queue means this write went out too.
    if (p->output.empty()) {
      if (done != nullptr) *done = size;
      return true;
    }
    plat::set_last_error(plat::ERR_IO_PENDING);
    return false;
  }

  bool cancel(plat::overlapped* ov) override {
    guard g(machine_lock());
    port_state* p = port();
    if (p == nullptr) {
      plat::set_last_error(plat::ERR_INVALID_HANDLE);
      return false;
    }
    bool found = false;
    for (auto it = p->reads.begin(); it != p->reads.end();) {
      // A null record cancels every read and write on the handle. Reads report the bytes they got;
      // writes report 0.
      if (ov == nullptr || it->ov == ov) {
        io_complete(it->ov, plat::ERR_OPERATION_ABORTED, it->got);
        it = p->reads.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    for (auto it = p->output.begin(); it != p->output.end();) {
      if (ov == nullptr || it->ov == ov) {
        io_complete(it->ov, plat::ERR_OPERATION_ABORTED, 0);
        it = p->output.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    // ERROR_NOT_FOUND when neither queue held a matching record, like CancelIoEx with nothing to
    // cancel.
    if (!found) plat::set_last_error(ERR_NOT_FOUND);
    return found;
  }

  // Called with the machine lock held: closing ends every operation.
  void on_close() override {
    port_state* p = port();
    // Closing a ghost, lost or superseded handle leaves the port untouched.
    if (p == nullptr) return;
    abort_reads(*p);
    abort_writes(*p);
    // Zero lets the next open succeed; the DCB and line states stay as they were.
    p->open_id = 0;
    log_event(*p, "close");
  }
};

// "COM1".."COM4", also as "\\.\COMn"; 0 for other names.
int port_number(std::string name) {
  // For example, "\\.\com3" becomes "com3", then "COM3", then 3. "COM10" has five characters and
  // gives 0.
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  if (name.size() != 4) return 0;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.compare(0, 3, "COM") != 0 || name[3] < '1' || name[3] > '4') return 0;
  return name[3] - '0';
}

std::unique_ptr<file_object> open_port(const std::string& name, std::uint32_t, std::uint32_t,
                                       std::uint32_t* error) {
  const int n = port_number(name);
  // For names other than COM1..COM4, *error is left untouched.
  if (n == 0) return nullptr;
  guard g(machine_lock());
  port_state& p = port_at(n);
  if (!p.present) {
    // A ghost neither claims the port, nor counts as an open, nor logs an event.
    if (p.opens_when_absent) return std::make_unique<com_file>(n, g_next_open_id++, true);
    *error = plat::ERR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (p.open_id != 0) {
    *error = plat::ERR_ACCESS_DENIED;  // serial ports are exclusive
    return nullptr;
  }
  // A fresh open drops stale input and the overrun flag. It keeps the DCB left by the last user or
  // by set_dcb and applies its line controls.
  p.open_id = g_next_open_id++;
  ++p.opens;
  p.input.clear();
  p.overrun = false;
  apply_line_controls(p);
  log_event(p, "open");
  return std::make_unique<com_file>(n, p.open_id);
}

// The open port behind a handle, kept alive for the call.
std::shared_ptr<com_file> com_of(plat::handle h) {
  // A handle that is not a serial port fails the cast and is reported as ERR_INVALID_HANDLE.
  auto f = std::dynamic_pointer_cast<com_file>(share_object(h));
  if (!f) plat::set_last_error(plat::ERR_INVALID_HANDLE);
  return f;
}

}  // namespace

void com_port::set_present(bool present) {
  guard g(machine_lock());
  port_state& p = port_at(number_);
  p.present = present;
  // Marking a port present, or absent while no handle is open, changes nothing else.
  if (present || p.open_id == 0) return;
  // Gone under an open handle, as an unplugged adapter: its pending read
  // ends with 109, later calls on it fail (109 reads, 21 the rest).
  for (pending_read& r : p.reads) io_complete(r.ov, plat::ERR_BROKEN_PIPE, r.got);
  p.reads.clear();
  for (pending_write& w : p.output) io_complete(w.ov, plat::ERR_NOT_READY, 0);
  p.output.clear();
  p.input.clear();
  // Remembering the lost id lets that handle's later calls get the function-specific errors from
  // dead_error.
  p.lost_id = p.open_id;
  p.open_id = 0;
  log_event(p, "gone");
}

void com_port::set_opens_when_absent(bool on) {
  guard g(machine_lock());
  port_at(number_).opens_when_absent = on;
}

bool com_port::is_open() const {
  guard g(machine_lock());
  return port_at(number_).open_id != 0;
}

int com_port::opens() const {
  guard g(machine_lock());
  return port_at(number_).opens;
}

plat::comm_dcb com_port::dcb() const {
  guard g(machine_lock());
  return port_at(number_).dcb;
}

void com_port::set_dcb(const plat::comm_dcb& dcb) {
  guard g(machine_lock());
  port_at(number_).dcb = dcb;
}

plat::comm_timeouts com_port::timeouts() const {
  guard g(machine_lock());
  return port_at(number_).timeouts;
}

std::uint32_t com_port::in_queue_size() const {
  guard g(machine_lock());
  return port_at(number_).in_size;
}

std::uint32_t com_port::out_queue_size() const {
  guard g(machine_lock());
  return port_at(number_).out_size;
}

void com_port::attach_modem() {
  guard g(machine_lock());
  port_state& p = port_at(number_);
  p.modem = true;
  // Raising CTS releases any writes held by CTS flow control.
  p.cts = true;
  drain_output(p);
}

void com_port::detach_modem() {
  guard g(machine_lock());
  port_state& p = port_at(number_);
  p.modem = false;
  // No drain here: with CTS flow on, later writes stay queued until CTS rises again.
  p.cts = false;
}

void com_port::set_cts(bool high) {
  guard g(machine_lock());
  port_state& p = port_at(number_);
  p.cts = high;
  drain_output(p);
}

bool com_port::rts() const {
  guard g(machine_lock());
  return port_at(number_).rts;
}

bool com_port::dtr() const {
  guard g(machine_lock());
  return port_at(number_).dtr;
}

std::vector<port_event> com_port::events() const {
  guard g(machine_lock());
  return port_at(number_).events;
}

void com_port::inject(const std::vector<std::uint8_t>& bytes) {
  guard g(machine_lock());
  port_state& p = port_at(number_);
  for (std::uint8_t b : bytes) {
    // For example, with in_size 4096 and 4000 bytes queued, injecting 200 keeps 96, loses 104 and
    // sets overrun.
    if (p.input.size() < p.in_size) {
      p.input.push_back(b);
    } else {
      p.overrun = true;
    }
  }
  serve_reads(p);
  // Wakes anything waiting on machine state, such as a caller waiting for a read's record to
  // complete.
  changed().notify_all();
}

std::vector<std::uint8_t> com_port::take_received() {
  guard g(machine_lock());
  std::vector<std::uint8_t> out;
  // Swapping empties the record, so each call returns only what arrived since the previous one.
  out.swap(port_at(number_).received);
  return out;
}

std::uint32_t com_port::in_queue() const {
  guard g(machine_lock());
  return static_cast<std::uint32_t>(port_at(number_).input.size());
}

std::uint32_t com_port::out_queue() const {
  guard g(machine_lock());
  return output_count(port_at(number_));
}

void com_port::set_reads_always_pend(bool on) {
  guard g(machine_lock());
  port_at(number_).reads_pend = on;
}

void com_port::set_output_count_hidden(bool on) {
  guard g(machine_lock());
  port_at(number_).output_count_hidden = on;
}

int com_port::overlapped_misuse() const {
  guard g(machine_lock());
  return port_at(number_).misuse;
}

void serial_install(const std::vector<int>& present) {
  {
    guard g(machine_lock());
    for (port_state& p : g_ports) {
      // Every port is reset, listed or not, and gets the default DCB. Settings from an earlier
      // test do not carry over.
      p = port_state{};
      p.dcb = fresh_dcb();
    }
    for (int n : present) port_at(n).present = true;
  }
  // The opener is registered after the lock is released.
  add_file_opener("serial", open_port);
}

com_port com(int number) {
  (void)port_at(number);  // range check
  return com_port(number);
}

}  // namespace sim

// ---- the driver side ------------------------------------------------------
namespace plat {

namespace {

// Runs op on the port behind h with the machine lock held; the handle must be
// an open port. The log line goes to the machine trace after the lock is
// released, so that it sorts with the sleeps around it.
template <typename Op>
bool on_port(handle h, const char* function, Op op) {
  // When sim::fault reports a fault for this function name, the call fails before the handle is
  // even looked up.
  if (sim::fault(function)) return false;
  auto f = sim::com_of(h);
  if (!f) return false;
  std::string note;
  bool ok;
  {
    sim::guard g(sim::machine_lock());
    sim::port_state* p = f->port();
    if (p == nullptr) {
      // A lost port reports ERR_NOT_READY here, a ghost reports ERR_INVALID_FUNCTION, and a stale
      // handle reports ERR_INVALID_HANDLE.
      set_last_error(f->dead_error(ERR_NOT_READY));
      return false;
    }
    ok = op(*p, note);
    if (!note.empty()) sim::log_event(*p, note);
  }
  if (!note.empty()) sim::trace("COM" + std::to_string(f->number) + " " + note);
  sim::preempt();
  return ok;
}

}  // namespace

bool get_comm_state(handle h, comm_dcb* dcb) {
  return on_port(h, "GetCommState", [&](sim::port_state& p, std::string&) {
    *dcb = p.dcb;
    // The length is overwritten, so a DCB stored by set_dcb with another length still reads back
    // with the right size.
    dcb->length = sizeof(comm_dcb);
    return true;
  });
}

bool set_comm_state(handle h, const comm_dcb* dcb) {
  return on_port(h, "SetCommState", [&](sim::port_state& p, std::string& note) {
    // Invalid values leave the stored DCB unchanged. A parity above 4 or stop_bits above 2 is
    // rejected, and so is a zero baud rate.
    if (dcb->baud_rate == 0 || dcb->byte_size < 5 || dcb->byte_size > 8 || dcb->parity > 4 ||
        dcb->stop_bits > 2) {
      set_last_error(ERR_INVALID_PARAMETER);
      return false;
    }
    p.dcb = *dcb;
    // New flags can change DTR or RTS, and switching off CTS flow control releases the held output
    // at once.
    sim::apply_line_controls(p);
    sim::drain_output(p);
    note = "SetCommState";
    return true;
  });
}

bool set_comm_timeouts(handle h, const comm_timeouts* timeouts) {
  return on_port(h, "SetCommTimeouts", [&](sim::port_state& p, std::string&) {
    p.timeouts = *timeouts;
    return true;
  });
}

bool setup_comm(handle h, std::uint32_t in_queue, std::uint32_t out_queue) {
  return on_port(h, "SetupComm", [&](sim::port_state& p, std::string&) {
    p.in_size = in_queue;
    p.out_size = out_queue;
    return true;
  });
}

bool escape_comm_function(handle h, std::uint32_t function) {
  return on_port(h, "EscapeCommFunction", [&](sim::port_state& p, std::string& note) {
    switch (function) {
      case SETRTS:
        p.rts = true;
        note = "SETRTS";
        return true;
      case CLRRTS:
        p.rts = false;
        note = "CLRRTS";
        return true;
      case SETDTR:
        p.dtr = true;
        note = "SETDTR";
        return true;
      case CLRDTR:
        p.dtr = false;
        note = "CLRDTR";
        return true;
      default:
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
    }
  });
}

bool purge_comm(handle h, std::uint32_t flags) {
  return on_port(h, "PurgeComm", [&](sim::port_state& p, std::string& note) {
    // Only the four PURGE bits are accepted; any other bit fails the whole call.
    if ((flags & ~0xFu) != 0) {
      set_last_error(ERR_INVALID_PARAMETER);
      return false;
    }
    // TXABORT runs before TXCLEAR, so when both are given the writes end aborted and TXCLEAR finds
    // nothing left.
    if (flags & PURGE_TXABORT) sim::abort_writes(p);
    if (flags & PURGE_RXABORT) sim::abort_reads(p);
    if (flags & PURGE_TXCLEAR) {
      // The bytes go; a write whose bytes are gone is over.
      for (sim::pending_write& w : p.output) sim::io_complete(w.ov, 0, 0);
      p.output.clear();
    }
    if (flags & PURGE_RXCLEAR) p.input.clear();
    note = "purge " + std::to_string(flags);
    return true;
  });
}

bool clear_comm_error(handle h, std::uint32_t* errors, comm_stat* stat) {
  return on_port(h, "ClearCommError", [&](sim::port_state& p, std::string&) {
    // Reading the error clears the overrun, so a second call reports no error until more bytes are
    // lost.
    if (errors != nullptr) *errors = p.overrun ? sim::CE_RXOVER : 0;
    p.overrun = false;
    if (stat != nullptr) {
      stat->in_queue = static_cast<std::uint32_t>(p.input.size());
      // With output_count_hidden set, the output count is 0 even while writes wait behind a low
      // CTS.
      stat->out_queue = p.output_count_hidden ? 0 : sim::output_count(p);
    }
    return true;
  });
}

bool get_comm_modem_status(handle h, std::uint32_t* status) {
  return on_port(h, "GetCommModemStatus", [&](sim::port_state& p, std::string&) {
    std::uint32_t s = 0;
    if (p.cts) s |= MS_CTS_ON;
    if (p.modem) s |= sim::MS_DSR_ON | sim::MS_RLSD_ON;
    *status = s;
    return true;
  });
}

}  // namespace plat
