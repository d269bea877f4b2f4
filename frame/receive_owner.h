// op_receive has one owner at a time.
//
// The host contract gives op_receive one thread of its own, but a host that
// calls it from two must not cost the station its port: two callers inside
// would each open the port (Wine allows a second open), feed one decoder from
// two threads and hand the same record out twice. A caller that finds
// another one inside waits one poll step, so a host looping on the null
// answer does not spin, and answers null having touched nothing of the
// receive path.
#pragma once

#include <atomic>

#include "frame/run.h"
#include "platform/platform.h"

// Taken by the caller inside op_receive, from its claim to the end of its
// answer (the channel stamped included); read by every other caller.
inline std::atomic<bool> receive_owner_inside{false};

class receive_claim {
 public:
  receive_claim() : owner_(!receive_owner_inside.exchange(true, std::memory_order_acquire)) {
    if (!owner_) plat::sleep(STEP_MS);
  }
  ~receive_claim() {
    if (owner_) receive_owner_inside.store(false, std::memory_order_release);
  }
  receive_claim(const receive_claim&) = delete;
  receive_claim& operator=(const receive_claim&) = delete;
  explicit operator bool() const { return owner_; }

 private:
  bool owner_;
};
