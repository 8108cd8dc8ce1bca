// A mutex with a poison flag: once a bug escapes while it is held, every
// later lock attempt fails with the given message, for the rest of the run.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

template <typename T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(PoisonLock& owner) : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()),
                               live_(Failure::live_on_this_thread()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Unwinding with no ordinary failure in flight means a bug escaped
      // while the lock was held: whatever it left half done is suspect.
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_ &&
          Failure::live_on_this_thread() <= live_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }
    // Marks the lock poisoned now (used by callers that catch a bug themselves).
    void poison() const { owner_->poisoned_ = true; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
    int live_;
  };

  explicit PoisonLock(T value, std::string poisoned_message)
      : value_(std::move(value)), message_(std::move(poisoned_message)) {}

  Guard lock() {
    Guard guard(*this);
    if (poisoned_) {
      guard.unlock();
      fail(message_);
    }
    return guard;
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  T value_;
  std::string message_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace base
