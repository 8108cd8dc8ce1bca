// Test helpers: a temporary folder and a library database initialised in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "db/init.h"
#include "db/sqlite.h"

namespace testlib {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer and a pattern that ends in them.
    std::string pattern = (fs::temp_directory_path() / "marrowlake-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // The temp folder may itself be reached through a link; the canonical form lets tests compare
    // paths with plain equality.
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner's rights back in case a test took them away, since the removal below needs
    // them. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes = "data") {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A library in a temporary data folder, initialised as at start.
class Library : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    // Lets go of the old connection before the same file is opened again; the folder stays, so the
    // data carries over to the next start.
    conn = db::Conn();
    conn = db::Conn::open((dir.path() / "marrowlake.sqlite3").string());
    db::init(conn, media_dir());
  }

  fs::path media_dir() const { return dir.path() / "media"; }

  std::int64_t count(const std::string& sql) { return conn.one(sql).integer(0); }
  std::string text(const std::string& sql) { return conn.one(sql).text(0); }
  template <typename... Args>
  std::string text(const std::string& sql, const Args&... args) {
    return conn.one(sql, args...).text(0);
  }
  base::Json doc(const std::string& asset_id) {
    return conn.one("SELECT doc FROM asset_documents WHERE id=?", asset_id).json(0);
  }

  // A managed file in the media folder; returns its canonical path.
  fs::path managed_file(const std::string& ext, const std::string& bytes = "data") {
    fs::create_directories(media_dir());
    // canonical needs an existing path, so it is applied to the folder just created and not to the
    // file, which is written afterwards.
    fs::path path = fs::canonical(media_dir()) / (random_name() + "." + ext);
    write_file(path, bytes);
    return path;
  }

  static std::string random_name();

  // Declared before conn and therefore destroyed after it: the connection is gone before the
  // folder is deleted.
  TempDir dir;
  db::Conn conn;
};

// A minimal valid AssetDocument input.
inline base::Json asset_input(const std::string& id, const std::string& collection, const std::string& work_id,
                              const std::string& layer = "L1_PASSIVE_INTERCEPT") {
  return {{"id", id},
          {"collectionId", collection},
          {"platform", "douyin"},
          {"workId", work_id},
          {"isPublicWork", true},
          {"contentType", "video"},
          {"sourceScene", "like"},
          {"captureLayer", layer}};
}

}  // namespace testlib
