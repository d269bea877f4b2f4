/*
 * Measures CPU use under Wine, for this process, for the process named by FLEX_WINESERVER_PID and
 * for the whole machine, by reading Linux /proc through the Z: drive, and tallies a test stream of
 * numbered frames. proc_sample_now takes one snapshot of tick counts and wall time, and proc_print
 * prints the difference of two snapshots as prefixed key=value lines. self_pid runs its search on
 * the first call and keeps the answer for the run. stream_tally::frame checks each payload against
 * its sequence pattern and, with stamp set, records arrival times that print lists.
 */
#include "tools/hoststub/bench_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/hoststub/driver_host.h"

namespace {

std::string read_text(const char* path) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  // The text is read in 4096-byte pieces until ReadFile returns 0 bytes, without asking for a file
  // size; a path that cannot be opened reads as empty text.
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got != 0) text.append(buffer, got);
  CloseHandle(f);
  return text;
}

std::string stat_text(const std::string& pid) {
  return read_text(("Z:\\proc\\" + pid + "\\stat").c_str());
}

// This process's Linux pid. Wine opens files in the wineserver, so
// /proc/self is the server's: the process is found instead by its command
// name (the program's file name, cut to 15 characters) and the token
// FLEX_BENCH_TOKEN=... in its environment, which each run sets anew.
const std::string& self_pid() {
  static const std::string pid = [] {
    const char* token = std::getenv("FLEX_BENCH_TOKEN");
    if (token == nullptr || *token == '\0') return std::string();
    const std::string want_env = std::string("FLEX_BENCH_TOKEN=") + token;
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name = path;
    // Keeps what follows the last slash or backslash (npos + 1 is 0, so a bare name stays whole),
    // cut to 15 characters to compare with the name field of stat.
    name = name.substr(name.find_last_of("\\/") + 1).substr(0, 15);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return std::string();
    std::string result;
    do {
      const std::string candidate = found.cFileName;
      // Only numeric entries are processes; entries such as self are skipped.
      if (candidate.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = stat_text(candidate);
      // The name lies between the first '(' and the last ')' of stat, so a name that itself holds
      // ')' stays whole; lstrcmpiA ignores case.
      const std::size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos ||
          lstrcmpiA(stat.substr(open + 1, close - open - 1).c_str(), name.c_str()) != 0)
        continue;
      const std::string env = read_text(("Z:\\proc\\" + candidate + "\\environ").c_str());
      // environ holds NUL-separated NAME=value entries; comparing want_env together with its NUL
      // needs the entry to end right after the token, so a longer token with the same start does
      // not match.
      for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
        if (env.compare(at, want_env.size() + 1, want_env.c_str(), want_env.size() + 1) == 0)
          result = candidate;
        // The last entry may have no NUL after it; without this stop, at would wrap from npos + 1
        // to 0 and the scan would start over without end.
        if (env.find('\0', at) == std::string::npos) break;
      }
    } while (result.empty() && FindNextFileA(search, &found));
    FindClose(search);
    return result;
  }();
  return pid;
}

// utime + stime of /proc/<pid>/stat; the command name may hold spaces.
double process_ticks(const std::string& pid) {
  if (pid.empty()) return 0;
  const std::string text = stat_text(pid);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields from the state (the third) on; utime and stime are the 14th and
  // 15th.
  const char* p = text.c_str() + close + 2;
  double v[13] = {};
  for (int field = 3; field <= 15 && *p != '\0'; ++field) {
    char* end = nullptr;
    const double x = std::strtod(p, &end);
    // Fields 14 and 15 land in v[11] and v[12]; earlier fields, the state letter included, are
    // parsed but not kept.
    if (field >= 14) v[field - 3] = x;
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  return v[11] + v[12];
}

double machine_busy_ticks() {
  const std::string text = read_text("Z:\\proc\\stat");
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  if (std::sscanf(text.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice,
                  &system, &idle, &iowait, &irq, &softirq, &steal) < 8)
    return 0;
  // Idle and iowait are left out, so this is the time any CPU spent busy; unless all eight fields
  // parse, it is 0.
  return static_cast<double>(user + nice + system + irq + softirq + steal);
}

}  // namespace

proc_sample proc_sample_now() {
  proc_sample s;
  s.self_ticks = process_ticks(self_pid());
  const char* server = std::getenv("FLEX_WINESERVER_PID");
  if (server != nullptr) s.server_ticks = process_ticks(server);
  s.busy_ticks = machine_busy_ticks();
  s.wall_ms = now_ms();
  return s;
}

void proc_print(const char* prefix, const proc_sample& a, const proc_sample& b) {
  // Each tick is counted as 10 ms, so a difference of 25 ticks prints as 250 ms.
  const double tick_ms = 10;
  const double self = (b.self_ticks - a.self_ticks) * tick_ms;
  const double server = (b.server_ticks - a.server_ticks) * tick_ms;
  const double busy = (b.busy_ticks - a.busy_ticks) * tick_ms;
  // No pid: this process was not found, and its CPU reads 0.
  std::printf("%s.pid=%s\n", prefix, self_pid().empty() ? "none" : self_pid().c_str());
  // others_ms is the machine's busy time minus this process and the server, floored at 0.
  std::printf("%s.cpu_ms=%.0f\n%s.server_ms=%.0f\n%s.others_ms=%.0f\n%s.wall_ms=%.0f\n", prefix,
              self, prefix, server, prefix, busy > self + server ? busy - self - server : 0.0,
              prefix, b.wall_ms - a.wall_ms);
  std::string load = read_text("Z:\\proc\\loadavg");
  // Cuts after the third space-separated field, keeping the three load averages; empty text stays
  // empty, since each npos + 1 wraps to 0 and the last substr takes the whole string.
  load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  std::printf("%s.loadavg=%s\n", prefix, load.c_str());
}

double realtime_us() {
  using precise_fn = VOID(WINAPI*)(LPFILETIME);
  // GetSystemTimePreciseAsFileTime is looked up once at run time, so the program still starts
  // where kernel32 lacks it, and then falls back to the coarser call.
  static const auto precise = reinterpret_cast<precise_fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  FILETIME f;
  if (precise != nullptr) {
    precise(&f);
  } else {
    GetSystemTimeAsFileTime(&f);
  }
  const std::uint64_t t = (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  // From 1601 to 1970 in 100 ns units.
  return static_cast<double>(t - 116444736000000000ULL) / 10.0;
}

void stream_tally::frame(const std::uint8_t* data, int n) {
  // The clock is read only when stamp is set, on entry, before the payload is checked.
  const double at = stamp ? realtime_us() : 0;
  // The frame must have exactly the expected length and room for its 4-byte sequence number, or it
  // counts as damaged.
  bool ok = n == length && n >= 4;
  std::uint32_t seq = 0;
  if (ok) {
    // The first four bytes hold the sequence number, low byte first; byte i must then equal the
    // low byte of seq + i, so seq 258 makes byte 4 equal 0x06.
    for (int i = 0; i < 4; ++i) seq |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    for (int i = 4; i < n && ok; ++i) ok = data[i] == static_cast<std::uint8_t>(seq + i);
  }
  if (!ok) {
    ++damaged;
    return;
  }
  ++intact;
  if (stamp) arrivals.emplace_back(seq, at);
}

void stream_tally::print(const char* prefix) const {
  std::printf("%s.intact=%llu\n%s.damaged=%llu\n", prefix, static_cast<unsigned long long>(intact),
              prefix, static_cast<unsigned long long>(damaged));
  // After the counts comes one line per intact frame, in arrival order, with its sequence number
  // and time in microseconds.
  for (const auto& a : arrivals) std::printf("arrival %u %.0f\n", a.first, a.second);
}
