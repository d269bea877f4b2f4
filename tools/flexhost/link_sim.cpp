// The native builds: the driver linked in, running on the simulated machine,
// with a virtual remote station on the modem's side of the line (a COM port
// for Vorno and Kelba, a Nubix modem on the simulated USB for Nubix). The
// settings key lives in a small text file.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "frame/host_contract.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_serial.h"
#include "tools/flexhost/link.h"
#include "tools/flexhost/station.h"

namespace {

#if defined(FLEXHOST_SIM_NUBIX)
// Chosen at build time: a Nubix modem on the simulated USB, or a serial modem on a COM port.
constexpr bool USB = true;
#else
constexpr bool USB = false;
#endif

// COM1, matching serial_install({1, 2}) and the usage text.
constexpr int STATION_PORT = 1;
constexpr std::uint8_t MODEM_VERSION = 3;  // what the simulated Nubix reports
constexpr unsigned UNPLUGGED_MS = 300;

// Guards g_station between the station thread and world_report on the caller's thread.
std::mutex g_station_lock;
kiss_station g_station;
unsigned g_mode_reports = 0;  // guarded by g_station_lock
unsigned g_replugs = 0;
std::thread g_station_thread;
std::atomic<bool> g_station_stop{false};
std::shared_ptr<sim::hid_device> g_modem;

sim::registry_key g_key;
std::string g_key_path;
// The key's map is looked up by lowercased name, so the spelling and order used for output are
// kept here.
std::vector<std::string> g_names;  // as first written, in that order

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Case-insensitive, first spelling kept: "TxDelay" followed by "TXDELAY" keeps "TxDelay".
void remember_name(const std::string& name) {
  for (const std::string& n : g_names)
    if (lower(n) == lower(name)) return;
  g_names.push_back(name);
}

// The modem passes on whatever the driver writes to the station on the air,
// and the station's replies back; both take no time on the simulated line.
void serial_station() {
  // Polls every millisecond; the station's reply is computed under the lock and injected outside
  // it.
  while (!g_station_stop.load()) {
    const std::vector<std::uint8_t> wire = sim::com(STATION_PORT).take_received();
    std::vector<std::uint8_t> reply;
    if (!wire.empty()) {
      std::lock_guard<std::mutex> g(g_station_lock);
      reply = g_station.feed(wire.data(), wire.size());
    }
    if (!reply.empty()) sim::com(STATION_PORT).inject(reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void usb_station() {
  // records() answers the whole list each time, so seen skips the records already handled.
  std::size_t seen = 0;
  while (!g_station_stop.load()) {
    const std::vector<sim::hid_record> records = g_modem->records();
    for (; seen < records.size(); ++seen) {
      const sim::hid_record& r = records[seen];
      // A feature report counts as a mode set and gets a status answer, not a reply from the
      // station.
      if (r.kind == sim::hid_record::FEATURE) {
        // A new connection has set the mode: the modem answers with its
        // status, which carries its version.
        {
          std::lock_guard<std::mutex> g(g_station_lock);
          ++g_mode_reports;
        }
        g_modem->push_status(MODEM_VERSION, 0);
        continue;
      }
      std::vector<std::uint8_t> reply;
      {
        std::lock_guard<std::mutex> g(g_station_lock);
        // The first byte of each other record is skipped; the rest goes to the station.
        reply = g_station.feed(r.bytes.data() + 1, r.bytes.size() - 1);
      }
      if (!reply.empty()) g_modem->push_stream(reply);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct control_name {
  int id;
  const char* name;
};
const control_name serial_controls[] = {{1005, "Port"},
                                        {1006, "Baudrate"},
                                        {1007, "Mode"},
                                        {1008, "Bitrate"},
                                        {1009, "TX delay (10 ms)"}};
// Printed in this order, not by id, which puts the two POCSAG entries before the delays.
const control_name usb_controls[] = {{1000, "TX/RX 9k6"},
                                     {1001, "TX/RX 4k8"},
                                     {1002, "TX/RX 1k2"},
                                     {1003, "TX 9k6 /RX 1k2"},
                                     {1004, "TX 1k2 /RX 9k6"},
                                     {1008, "RX POCSAG 1K2"},
                                     {1009, "RX POCSAG INV"},
                                     {1005, "TX delay 9k6 (10 ms)"},
                                     {1006, "TX delay 4k8 (10 ms)"},
                                     {1007, "TX delay 1k2 (10 ms)"}};

void print_dialog(sim::dialog& d) {
  std::printf("dialog \"%s\" (simulated):\n", d.caption.c_str());
  // Lists print the selection among their items. USB ids 1005 to 1007 print as text, other USB
  // controls as check marks, and serial controls as text.
  auto show = [&d](const control_name& c) {
    auto it = d.controls.find(c.id);
    if (it == d.controls.end()) return;
    const sim::control& k = it->second;
    if (!k.items.empty()) {
      std::string list;
      for (const std::string& item : k.items) list += (list.empty() ? "" : ", ") + item;
      // A negative or out-of-range selection prints "-".
      const bool chosen = k.cursel >= 0 && static_cast<std::size_t>(k.cursel) < k.items.size();
      std::printf("  %-22s %s (of %s)\n", c.name, chosen ? k.items[k.cursel].c_str() : "-",
                  list.c_str());
    } else if (c.id >= 1005 && c.id <= 1007 && USB) {
      std::printf("  %-22s %s\n", c.name, k.text.c_str());
    } else if (USB) {
      std::printf("  %s %s\n", k.check ? "(*)" : "( )", c.name);
    } else {
      std::printf("  %-22s %s\n", c.name, k.text.c_str());
    }
  };
  if (USB) {
    for (const control_name& c : usb_controls) show(c);
  } else {
    for (const control_name& c : serial_controls) show(c);
  }
}

// Looked up by decimal string in system_error_text.
const char* error_names[][2] = {
    {"2", "the system cannot find the file specified"},
    {"5", "access is denied"},
    {"6", "the handle is invalid"},
    {"31", "a device attached to the system is not functioning"},
    {"50", "the request is not supported"},
    {"87", "the parameter is incorrect"},
    {"259", "no more data is available"},
    {"995", "the I/O operation has been aborted"},
    {"1167", "the device is not connected"},
};

}  // namespace

// The driver is linked in, so no argument names it.
bool link_takes_driver_path() { return false; }

std::string link_usage_extra() {
  std::string s =
      "the simulated world:\n"
      "  a remote station on the modem's side answers every AX.25 frame it hears,\n"
      "  or repeats it when it has a digipeater hop to go\n";
  s += USB ? "  COM ports: none; a Nubix modem is plugged in\n"
             "  --replug-after N  (loop) unplug the modem after frame N, plug it in again\n"
           : "  COM1: the modem with the remote station; COM2: a port with nothing on it\n";
  s += "  --cancel          (config) the simulated user presses Cancel instead of OK\n";
  return s;
}

bool link_check_options(const options& o, std::string* error) {
  if (o.replug_after != 0 && !USB) {
    *error = "--replug-after needs the simulated Nubix modem (flexhost-nubix)";
    return false;
  }
  return true;
}

bool link_open(const options&, std::string*) {
  sim::reset();
  // Cleared before the thread starts, so a stop left by an earlier link_close doesn't end the new
  // thread.
  g_station_stop.store(false);
  if (USB) {
    sim::hid_reset();
    g_modem = sim::hid_add_nubix();
    // The station thread starts only after its device exists.
    g_station_thread = std::thread(usb_station);
  } else {
    sim::serial_install({1, 2});
    sim::com(STATION_PORT).attach_modem();
    g_station_thread = std::thread(serial_station);
  }
  return true;
}

void link_close() {
  g_station_stop.store(true);
  // Joined before g_modem is reset, because usb_station dereferences it.
  if (g_station_thread.joinable()) g_station_thread.join();
  g_modem.reset();
}

std::string link_driver_source() {
  return USB ? "linked in, on the simulated machine with a Nubix modem on USB"
             : "linked in, on the simulated machine with a modem on COM1";
}

word link_call(word code, word channel, word p1, word p2) {
  return flexnet_driver(code, channel, p1, p2);
}

bool key_open(const options& o, const std::string& ident, std::string* error) {
  // With no --key, the path is ident + ".key". A missing file is not an error: the key just starts
  // empty, as with fresh.
  g_key_path = o.key.empty() ? ident + ".key" : o.key;
  std::vector<key_value> values;
  if (!o.fresh) {
    std::ifstream in(g_key_path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (!parse_key_file(text.str(), &values, error)) {
        *error = g_key_path + ": " + *error;
        return false;
      }
    }
  }
  for (const key_value& v : values) {
    // Names are remembered in file order, so a written key keeps the order it was read in.
    g_key.set_raw(v.name, v.type, v.data);
    remember_name(v.name);
  }
  return true;
}

std::string key_name() { return g_key_path; }

// The driver gets the key's address as a word through op_init and op_exit.
word key_word() { return reinterpret_cast<word>(&g_key); }

std::vector<key_value> key_read() {
  // Names the driver wrote are taken from write_log and added after the known ones; names no
  // longer in the map are skipped.
  for (const std::string& name : g_key.write_log) remember_name(name);
  std::vector<key_value> values;
  for (const std::string& name : g_names) {
    auto it = g_key.values.find(lower(name));
    if (it != g_key.values.end())
      values.push_back(key_value{name, it->second.type, it->second.data});
  }
  return values;
}

bool key_write(const key_value& v, std::string*) {
  g_key.set_raw(v.name, v.type, v.data);
  remember_name(v.name);
  return true;
}

bool key_close(std::string* error) {
  // Writing to a temporary file and renaming leaves the old key file whole if writing fails.
  const std::string temp = g_key_path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "# flexhost settings key: name=type:value\n" << format_key_file(key_read());
    // Checked while the stream is still open, after all output went into it.
    if (!out) {
      *error = "cannot write " + temp;
      return false;
    }
  }
  if (std::rename(temp.c_str(), g_key_path.c_str()) != 0) {
    *error = "cannot replace " + g_key_path;
    return false;
  }
  return true;
}

word dialog_parent(const options& o) {
  const bool cancel = o.cancel;
  // No real window: the script prints the dialog and presses OK or Cancel for the user. cancel is
  // copied in, so the script does not refer to o.
  sim::set_dialog_script([cancel](sim::dialog& d) {
    print_dialog(d);
    std::printf("  [%s]\n", cancel ? "Cancel" : "OK");
    d.press(cancel ? plat::IDCANCEL : plat::IDOK);
  });
  // The parent handed to the driver is 0.
  return 0;
}

std::string world_between_frames(const options& o, unsigned sent) {
  // Fires once, when the count of sent frames equals --replug-after, and only in the USB build.
  if (!USB || o.replug_after == 0 || sent != o.replug_after) return "";
  g_modem->unplug();
  // Blocks the loop while the modem stays unplugged.
  std::this_thread::sleep_for(std::chrono::milliseconds(UNPLUGGED_MS));
  g_modem->plug();
  ++g_replugs;
  return "the simulated modem was unplugged for " + std::to_string(UNPLUGGED_MS) +
         " ms and plugged in again";
}

std::vector<std::string> world_report() {
  // The lock gives a consistent snapshot of counters the station thread updates.
  std::lock_guard<std::mutex> g(g_station_lock);
  std::vector<std::string> lines = {
      "station.heard=" + std::to_string(g_station.frames_heard()),
      "station.answered=" + std::to_string(g_station.answered()),
      "station.digipeated=" + std::to_string(g_station.digipeated()),
      "station.bad_checks=" + std::to_string(g_station.bad_checks()),
      "station.txdelay_frames=" + std::to_string(g_station.txdelay_frames()),
      "station.last_txdelay=" + std::to_string(g_station.last_txdelay()),
  };
  if (USB) {
    lines.push_back("modem.mode_reports=" + std::to_string(g_mode_reports));
    lines.push_back("modem.replugs=" + std::to_string(g_replugs));
  }
  return lines;
}

std::string system_error_text(std::uint32_t error) {
  // An error number missing from the table answers "", as the header promises.
  for (const auto& e : error_names)
    if (std::to_string(error) == e[0]) return e[1];
  return "";
}
