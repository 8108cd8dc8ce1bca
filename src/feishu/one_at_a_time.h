// A process-wide flag that lets one step of a kind run at a time: taken with
// one compare-and-swap (a second taker fails at once with the given
// message), cleared on every way out.
#pragma once

#include <atomic>

#include "base/error.h"

namespace feishu {

class OneAtATime {
 public:
  OneAtATime(std::atomic<bool>& flag, const char* busy_message) : flag_(flag) {
    bool expected = false;
    if (!flag_.compare_exchange_strong(expected, true)) base::fail(busy_message);
  }
  ~OneAtATime() { flag_.store(false); }
  OneAtATime(const OneAtATime&) = delete;
  OneAtATime& operator=(const OneAtATime&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace feishu
