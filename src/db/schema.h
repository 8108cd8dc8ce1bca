// The library's schema as fixed scripts of idempotent statements.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// Page bases of public works, built from the platforms' web origins.
std::string douyin_video_base();  // e.g. "https://www.douyin.com/video/"
std::string douyin_note_base();   // e.g. "https://www.douyin.com/note/"
std::string xiaohongshu_work_base();  // e.g. "https://www.xiaohongshu.com/explore/"

// A text as an SQL string literal (single quotes doubled), for built-in values
// written into the fixed scripts.
std::string sql_literal(std::string_view text);

// The connection's set-up: write-ahead log and foreign keys (part of script 1).
const std::string& connection_setup();
// Script 1: journal mode, foreign keys, the asset tables and the search table.
const std::string& schema_script_1();
// Script 2: everything else, including the reset of interrupted jobs and the
// views and triggers it replaces whenever it runs.
const std::string& schema_script_2();
// The re-queueing of jobs a run left running (part of script 2).
const std::string& interrupted_jobs_reset();
// Rebuild of asset_analyses with the four-kind CHECK.
const std::string& analyses_migration();

// The lookup indexes (search row by asset, children by asset or parent).
const std::string& lookup_indexes();

// Runs the statements of a script one by one in autocommit mode; the first
// failing statement stops it with SQLite's error.
void run_script(Conn& conn, const std::string& script);

}  // namespace db
