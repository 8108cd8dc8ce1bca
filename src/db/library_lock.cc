#include "db/library_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "base/fd.h"

namespace db {

namespace {

// Locks the whole lock file with an open-file-description lock, F_RDLCK or
// F_WRLCK, waiting for it or not; 0 or the error (EAGAIN when refused). Such
// a lock belongs to the open file, so two opens of it conflict even within
// one process, and it holds until the last descriptor of that open file is
// closed. Turning a read lock into a write lock is one step that keeps the
// read lock when refused: flock(2) would drop it first.
int lock_whole(const base::Fd& fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file, however long
  while (::fcntl(fd.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void share_library(Conn& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (!name || !*name) return;
  const std::string file = std::string(name) + "-open.lock";
  base::Fd lock = base::open_lock_file(file.c_str());
  int err = lock.valid() ? lock_whole(lock, F_RDLCK, true) : errno;
  // Said as a failure to open the library, which it is: the start reports
  // a full disk or missing permission as such.
  if (err != 0) throw Error("资料库锁文件不可用：" + file, SQLITE_CANTOPEN, err);
  conn.keep_lock(std::move(lock));
}

SoleUse::SoleUse(Conn& conn) : lock_(conn.lock()) {
  if (lock_.valid()) alone_ = lock_whole(lock_, F_WRLCK, false) == 0;
}

SoleUse::~SoleUse() {
  // Going from exclusive to shared never waits: nobody else holds it.
  if (lock_.valid() && alone_) lock_whole(lock_, F_RDLCK, false);
}

}  // namespace db
