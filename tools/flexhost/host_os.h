// What flexhost needs from the operating system besides the driver: a
// thread, a mailbox between threads, a clock, the console. The MinGW runtime
// of the Windows build has no C++ threads, so each build has its own file.
#pragma once

#include <cstdint>
#include <vector>

namespace os {

double now_ms();  // monotonic
void sleep_ms(unsigned ms);

// Called once at start: console output as the build needs it.
void init_console();
bool stdout_is_terminal();
// After this, Ctrl-C sets interrupted() instead of ending the program, so
// that the driver is still stopped the way the host stops it.
void catch_interrupt();
bool interrupted();

class thread {
 public:
  thread() = default;
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;
  ~thread() { join(); }
  bool start(void (*run)(void*), void* arg);
  void join();

 private:
  void* impl_ = nullptr;
};

struct received_frame {
  std::vector<std::uint8_t> data;
  int channel = 0;
  int txdelay = 0;
  double at_ms = 0;
};

// Frames handed from the receive thread to the main thread, oldest first.
class mailbox {
 public:
  mailbox();
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;
  ~mailbox();
  void put(received_frame f);
  // Waits up to wait_ms for a frame.
  bool take(received_frame* f, unsigned wait_ms);

 private:
  struct impl;
  impl* impl_;
};

}  // namespace os
