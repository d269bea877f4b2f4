// Figures for scripts/bench.sh, taken inside a Windows program under Wine:
// CPU time from Linux's /proc (seen through drive Z:) for this process, its
// wineserver and the rest of the machine, and the frames of a virtual modem's
// stream checked and stamped on arrival.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct proc_sample {
  double self_ticks = 0;    // utime + stime of this process (all threads)
  double server_ticks = 0;  // of the wineserver named by FLEX_WINESERVER_PID
  double busy_ticks = 0;    // of the whole machine (/proc/stat)
  double wall_ms = 0;
};

proc_sample proc_sample_now();

// Prints PREFIX.cpu_ms, .server_ms, .others_ms (every other process: the
// machine's busy time less these two), .wall_ms and .loadavg for the window
// from a to b. /proc counts in ticks of 10 ms.
void proc_print(const char* prefix, const proc_sample& a, const proc_sample& b);

// The realtime clock in microseconds since 1970, as the Linux side has it.
double realtime_us();

// A stream's frames: the sequence number in the first four data bytes
// (little-endian), then bytes counting up from its low byte. Fed from one
// thread; read once that thread is done.
struct stream_tally {
  int length = 0;      // frames of another length count as damaged
  bool stamp = false;  // keep each frame's arrival time
  std::uint64_t intact = 0, damaged = 0;
  std::vector<std::pair<std::uint32_t, double>> arrivals;  // sequence, realtime_us

  void frame(const std::uint8_t* data, int n);
  // PREFIX.intact, PREFIX.damaged, and with stamps one "arrival SEQ US" line
  // a frame.
  void print(const char* prefix) const;
};
