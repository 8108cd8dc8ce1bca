// One failure type for everything an operation reports to the user.
//
// An operation fails with exactly one message; the dispatcher catches a
// Failure once and returns its text. Any other exception is a bug: it poisons
// the database lock if it escapes while the lock is held.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message);
  Failure(const Failure& other);
  Failure& operator=(const Failure&) = default;
  ~Failure() override;

  // How many Failure objects are alive on this thread. While an ordinary
  // failure unwinds the stack its exception object is alive, which lets a
  // lock guard tell an ordinary failure from a bug during unwinding.
  static int live_on_this_thread();
};

[[noreturn]] inline void fail(const std::string& message) { throw Failure(message); }

// Fails with the system's text for an errno value ("No such file or directory").
[[noreturn]] void fail_os(int code);

}  // namespace base
