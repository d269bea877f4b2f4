// A host fault made on purpose: two threads calling op_receive at once. Each
// counts the frames it is answered until stopped.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "frame/host_contract.h"

class two_receivers {
 public:
  explicit two_receivers(const std::function<host_frame*()>& receive)
      : first_([this, receive] { loop(receive); }), second_([this, receive] { loop(receive); }) {}
  // Stops the loops; exit_driver ends a receive call that is still waiting.
  void stop(const std::function<void()>& exit_driver) {
    done_ = true;
    exit_driver();
    join();
  }
  // A test that gave up early: each call answers within a poll step.
  ~two_receivers() {
    done_ = true;
    join();
  }
  two_receivers(const two_receivers&) = delete;
  two_receivers& operator=(const two_receivers&) = delete;
  int answered() const { return answered_.load(); }

 private:
  void loop(const std::function<host_frame*()>& receive) {
    while (!done_.load())
      if (receive() != nullptr) ++answered_;
  }
  void join() {
    if (first_.joinable()) first_.join();
    if (second_.joinable()) second_.join();
  }

  // Declared before the threads, which use them from their first instruction.
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::thread first_;
  std::thread second_;
};
