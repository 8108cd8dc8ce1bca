#include "db/library_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <string>

#include "base/fd.h"

namespace db {

void share_library(Conn& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (!name || !*name) return;
  const std::string file = std::string(name) + "-open.lock";
  base::Fd lock = base::open_lock_file(file.c_str());
  int err = lock.valid() ? base::lock_file(lock, LOCK_SH) : errno;
  // Said as a failure to open the library, which it is: the start reports
  // a full disk or missing permission as such.
  if (err != 0) throw Error("资料库锁文件不可用：" + file, SQLITE_CANTOPEN, err);
  conn.keep_lock(std::move(lock));
}

SoleUse::SoleUse(Conn& conn) : lock_(conn.lock()) {
  if (lock_.valid()) alone_ = base::lock_file(lock_, LOCK_EX | LOCK_NB) == 0;
}

SoleUse::~SoleUse() {
  // Going from exclusive to shared never waits: nobody else holds it.
  if (lock_.valid() && alone_) base::lock_file(lock_, LOCK_SH);
}

}  // namespace db
