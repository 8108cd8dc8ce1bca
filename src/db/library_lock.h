// The library's open-lock: which programs have the library open, and whether
// one of them has it to itself.
#pragma once

#include "db/sqlite.h"

namespace db {

// Marks the library as open in this process for as long as the connection
// lives: a shared advisory lock on a file beside the library, which
// SoleUse needs exclusively. Waits while another process holds it so; a lock
// file that cannot be opened or locked fails as SQLite's "cannot open" does,
// naming it, with the operating system's error. A library in memory is this
// process's alone and has no lock file.
void share_library(Conn& conn);

// Whether no other process has the library open, known for as long as the
// value lives: the connection's lock file taken exclusively without waiting,
// and shared again when the value goes. Another process may have placed a
// file it has yet to record (media::Staged::place, then claim), so files that
// look unused are deleted only while alone. A connection without a lock file
// counts as alone.
class SoleUse {
 public:
  explicit SoleUse(Conn& conn);
  ~SoleUse();
  SoleUse(const SoleUse&) = delete;
  SoleUse& operator=(const SoleUse&) = delete;
  bool alone() const { return alone_; }

 private:
  const base::Fd& lock_;
  bool alone_ = true;
};

}  // namespace db
