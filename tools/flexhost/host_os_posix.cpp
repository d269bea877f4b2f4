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
const auto g_start = std::chrono::steady_clock::now();

void on_interrupt(int) { g_interrupted.store(true); }
}  // namespace

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start)
      .count();
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void init_console() {}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void catch_interrupt() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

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
}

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
