/*
 * Provides host_os for POSIX with standard C++ threads, mutexes and condition variables. SIGINT
 * and SIGTERM set an atomic flag and then call the hook set by on_interrupt. event is a flag under
 * a mutex that each successful wait clears. mailbox is a deque that the receive thread fills with
 * put, waking a take on the main thread, which waits with a timeout and returns frames oldest
 * first.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/flexhost/host_os.h"

namespace os {
namespace {
std::atomic<bool> g_interrupted{false};
// Set during static initialisation, so now_ms counts from program start.
const auto g_start = std::chrono::steady_clock::now();

struct interrupt_hook {
  void (*notify)(void*);
  void* arg;
};
// g_hook is written only while g_hook_set is null, so the signal handler never reads a
// half-written hook.
interrupt_hook g_hook;
// The handler reads the hook through this, so it sees a whole one or none.
std::atomic<const interrupt_hook*> g_hook_set{nullptr};

// Only atomic operations and the hook run here, because a signal handler may do little more.
void interrupt_handler(int) {
  g_interrupted.store(true);
  const interrupt_hook* h = g_hook_set.load();
  if (h != nullptr) h->notify(h->arg);
}
}  // namespace

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start)
      .count();
}

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void init_console() {}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// sa_flags stays zero, so SA_RESTART is not set and blocking calls cut short by the signal may
// fail with EINTR.
void catch_interrupt() {
  struct sigaction sa {};
  sa.sa_handler = interrupt_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

// Nothing to wait for here: POSIX has no closed-console case in which the process ends when a
// handler returns.
void all_stopped() {}

void on_interrupt(void (*notify)(void*), void* arg) {
  // The hook is cleared first, so a signal arriving during the change sees no hook rather than a
  // mix of old and new.
  g_hook_set.store(nullptr);
  if (notify == nullptr) return;
  g_hook = interrupt_hook{notify, arg};
  g_hook_set.store(&g_hook);
}

mutex::mutex() : impl_(new std::mutex) {}
mutex::~mutex() { delete static_cast<std::mutex*>(impl_); }
void mutex::lock() { static_cast<std::mutex*>(impl_)->lock(); }
void mutex::unlock() { static_cast<std::mutex*>(impl_)->unlock(); }

struct event::impl {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
};

event::event() : impl_(new impl) {}
event::~event() { delete impl_; }

// The flag stays set until a wait takes it, so a set with no waiter is not lost.
void event::set() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->set = true;
  }
  impl_->changed.notify_one();
}

// The predicate returns at once if set is already true and ignores spurious wakeups. Clearing the
// flag makes the event auto-reset.
bool event::wait(unsigned wait_ms) {
  std::unique_lock<std::mutex> g(impl_->lock);
  if (!impl_->changed.wait_for(g, std::chrono::milliseconds(wait_ms),
                               [this] { return impl_->set; }))
    return false;
  impl_->set = false;
  return true;
}

// Any earlier thread is joined first, so one object runs at most one thread. std::thread throws
// rather than failing, so this always answers true.
bool thread::start(void (*run)(void*), void* arg) {
  join();
  impl_ = new std::thread(run, arg);
  return true;
}

void thread::join() {
  auto* t = static_cast<std::thread*>(impl_);
  if (t == nullptr) return;
  t->join();
  delete t;
  impl_ = nullptr;
}

struct mailbox::impl {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<received_frame> frames;
};

mailbox::mailbox() : impl_(new impl) {}
mailbox::~mailbox() { delete impl_; }

void mailbox::put(received_frame f) {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->frames.push_back(std::move(f));
  }
  impl_->arrived.notify_one();
  // The hook runs on the putting thread after the lock is released.
  if (notify_ != nullptr) notify_(notify_arg_);
}

// If a frame is already queued, the predicate returns at once without waiting.
bool mailbox::take(received_frame* f, unsigned wait_ms) {
  std::unique_lock<std::mutex> g(impl_->lock);
  if (!impl_->arrived.wait_for(g, std::chrono::milliseconds(wait_ms),
                               [this] { return !impl_->frames.empty(); }))
    return false;
  *f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return true;
}

}  // namespace os
