/*
 * Counts live Failure objects per thread; copying adds one just as construction does, so each
 * destructor's decrement stays balanced when a throw copies the object.
 */
#include "base/error.h"

#include <system_error>

namespace base {
namespace {
thread_local int live_failures = 0;
}

Failure::Failure(const std::string& message) : std::runtime_error(message) { ++live_failures; }
Failure::Failure(const Failure& other) : std::runtime_error(other) { ++live_failures; }
Failure::~Failure() { --live_failures; }
int Failure::live_on_this_thread() { return live_failures; }

void fail_os(int code) { fail(std::system_category().message(code)); }

}  // namespace base
