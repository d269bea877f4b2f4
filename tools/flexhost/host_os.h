// What flexhost needs from the operating system besides the driver: a
// thread, a mailbox between threads, a clock, the console. The MinGW runtime
// of the Windows build has no C++ threads, so each build has its own file.
#pragma once

#include <cstdint>
#include <vector>

namespace os {

double now_ms();  // monotonic
// The wall clock in microseconds since 1970, to compare moments with another
// process on the same machine.
std::int64_t wall_us();
void sleep_ms(unsigned ms);

// Called once at start: console output as the build needs it.
void init_console();
bool stdout_is_terminal();
// After this, Ctrl-C sets interrupted() instead of ending the program, so
// that the driver is still stopped the way the host stops it. A console
// window being closed counts too: the system ends the program once the
// handler returns, so the handler waits for all_stopped() (a few seconds at
// most).
void catch_interrupt();
bool interrupted();
void all_stopped();
// notify(arg) is called after interrupted() turns true (from a signal
// handler or the console's handler thread: it may only do what is safe
// there, such as a send on a socket). nullptr removes it.
void on_interrupt(void (*notify)(void*), void* arg);

class mutex {
 public:
  mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  ~mutex();
  void lock();
  void unlock();

 private:
  void* impl_;
};

class lock_guard {
 public:
  explicit lock_guard(mutex& m) : m_(m) { m_.lock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;
  ~lock_guard() { m_.unlock(); }

 private:
  mutex& m_;
};

// Auto-reset: one wait returns for each set, and a set with no waiter is kept
// for the next wait.
class event {
 public:
  event();
  event(const event&) = delete;
  event& operator=(const event&) = delete;
  ~event();
  void set();
  // True when set within wait_ms.
  bool wait(unsigned wait_ms);

 private:
  struct impl;
  impl* impl_;
};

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
  double at_ms = 0;             // when op_receive returned it
  std::int64_t at_wall_us = 0;  // the same moment on the wall clock
};

// Frames handed from the receive thread to the main thread, oldest first.
class mailbox {
 public:
  mailbox();
  // Called by put after each frame (serve wakes its network loop with it).
  void on_put(void (*notify)(void*), void* arg) {
    notify_ = notify;
    notify_arg_ = arg;
  }
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;
  ~mailbox();
  void put(received_frame f);
  // Waits up to wait_ms for a frame.
  bool take(received_frame* f, unsigned wait_ms);

 private:
  struct impl;
  impl* impl_;
  // Set before the receive thread starts, read by it.
  void (*notify_)(void*) = nullptr;
  void* notify_arg_ = nullptr;
};

}  // namespace os
