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
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got != 0) text.append(buffer, got);
  CloseHandle(f);
  return text;
}

// utime + stime of /proc/<pid>/stat; the command name may hold spaces.
double process_ticks(const char* pid) {
  const std::string text = read_text((std::string("Z:\\proc\\") + pid + "\\stat").c_str());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields from the state (the third) on; utime and stime are the 14th and
  // 15th.
  const char* p = text.c_str() + close + 2;
  double v[13] = {};
  for (int field = 3; field <= 15 && *p != '\0'; ++field) {
    char* end = nullptr;
    const double x = std::strtod(p, &end);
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
  return static_cast<double>(user + nice + system + irq + softirq + steal);
}

}  // namespace

proc_sample proc_sample_now() {
  proc_sample s;
  s.self_ticks = process_ticks("self");
  const char* server = std::getenv("FLEX_WINESERVER_PID");
  if (server != nullptr && *server != '\0') s.server_ticks = process_ticks(server);
  s.busy_ticks = machine_busy_ticks();
  s.wall_ms = now_ms();
  return s;
}

void proc_print(const char* prefix, const proc_sample& a, const proc_sample& b) {
  const double tick_ms = 10;
  const double self = (b.self_ticks - a.self_ticks) * tick_ms;
  const double server = (b.server_ticks - a.server_ticks) * tick_ms;
  const double busy = (b.busy_ticks - a.busy_ticks) * tick_ms;
  std::printf("%s.cpu_ms=%.0f\n%s.server_ms=%.0f\n%s.others_ms=%.0f\n%s.wall_ms=%.0f\n", prefix,
              self, prefix, server, prefix, busy > self + server ? busy - self - server : 0.0,
              prefix, b.wall_ms - a.wall_ms);
  std::string load = read_text("Z:\\proc\\loadavg");
  load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  std::printf("%s.loadavg=%s\n", prefix, load.c_str());
}

double realtime_us() {
  using precise_fn = VOID(WINAPI*)(LPFILETIME);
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
  const double at = stamp ? realtime_us() : 0;
  bool ok = n == length && n >= 4;
  std::uint32_t seq = 0;
  if (ok) {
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
  for (const auto& a : arrivals) std::printf("arrival %u %.0f\n", a.first, a.second);
}
