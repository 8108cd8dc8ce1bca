// The library's open-lock: a file beside the library ("<library>-open.lock")
// that every program with the library open holds a shared lock on for its
// whole run, and that a clean-up takes exclusively to learn it is alone.
//
// The lock is an open-file-description lock (fcntl F_OFD_SETLK), never
// flock: a try for the lock alone converts the shared lock in place, and
// only this kind keeps the shared lock when that try is refused (flock drops
// it first, leaving the program unprotected for the rest of its run). Locks
// of the two kinds do not see each other, so whatever locks this file must
// use this one. The lock belongs to the open file: a process forked without
// exec keeps it alive with its copy of the descriptor (close-on-exec) until
// it closes that copy, and a program that opens the file twice conflicts
// with itself as two programs do.
#pragma once

#include "db/sqlite.h"

namespace db {

// Marks the library as open in this process for as long as the connection
// lives: a shared lock on the lock file, which SoleUse needs exclusively.
// Waits while another program holds it so; a lock file that cannot be opened
// or locked fails as SQLite's "cannot open" does, naming it, with the
// operating system's error. A library in memory is this process's alone and
// has no lock file.
void share_library(Conn& conn);

// Whether no other program has the library open, known for as long as the
// value lives: the connection's shared lock turned exclusive without
// waiting, and shared again when the value goes; when refused, the shared
// lock stays as it was. Another program may have placed a file it has yet
// to record (media::Staged::place, then claim) or be writing one, so files
// that look unused are deleted only while alone. A connection without a lock
// file counts as alone.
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
