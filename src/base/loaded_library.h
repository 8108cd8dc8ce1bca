// Entry points of a shared library the program loads when it first needs it
// (dlopen), rather than at every start.
#pragma once

#include <dlfcn.h>

namespace base {

// Sets `slot` to the entry point `name` of `library` (a dlopen handle,
// which also reaches the libraries it depends on); false when there is none.
template <typename F>
bool find_entry(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

}  // namespace base
