#include "base/error.h"

namespace base {
namespace {
thread_local int live_failures = 0;
}

Failure::Failure(const std::string& message) : std::runtime_error(message) { ++live_failures; }
Failure::Failure(const Failure& other) : std::runtime_error(other) { ++live_failures; }
Failure::~Failure() { --live_failures; }
int Failure::live_on_this_thread() { return live_failures; }

}  // namespace base
