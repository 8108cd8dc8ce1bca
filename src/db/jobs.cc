/*
 * Turns the interface's JSON arguments into rows for jobs, checkpoints, transcript versions,
 * segments and OCR blocks, and reads them back as JSON. A missing required text ends the call,
 * while a missing or fractional number becomes NULL and is left to the table's constraints. A job
 * recorded by job is found again by version through its asset and key, so it has to exist before a
 * save that names it. Since version writes to several tables in turn, a failure partway is undone
 * only by rolling back the caller's transaction.
 */
#include "db/jobs.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/assets.h"
#include "db/list.h"

namespace db {
namespace {

// Checks only presence and type: an empty string passes, while null, a number or arguments that
// are not an object end in the error naming the key.
std::string text_arg(const base::Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  base::fail("Missing " + std::string(key));
}

std::optional<std::string> opt_text_arg(const base::Json& args, std::string_view key) {
  return base::opt_string(args, key);
}

// A whole number that fits a signed 64-bit integer; anything else (absent, a
// fraction, too large, not a number) is stored as NULL for the schema to judge.
std::optional<std::int64_t> integer_arg(const base::Json& item, std::string_view key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// The table judges the numbers: a missing seq, a seq repeated within the version, a negative start
// or an end before its start fails the insert. A segment from 500 to 400 is refused, one from 500
// to 500 is accepted.
void store_segments(Conn& conn, const base::Json& segments, const std::string& version_id,
                    const std::string& asset_id) {
  Stmt insert = conn.prepare("INSERT INTO asset_segments VALUES(?,?,?,?,?,?,?,?)");
  for (const auto& segment : segments) {
    auto seq = integer_arg(segment, "seq");
    auto start = integer_arg(segment, "startMs");
    auto end = integer_arg(segment, "endMs");
    auto speaker = opt_text_arg(segment, "speaker");
    auto text = text_arg(segment, "text");
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before bind_all on each round.
    insert.reset();
    insert.bind_all(base::uid(), version_id, asset_id, seq, start, end, speaker, text);
    while (insert.step()) {
    }
  }
}

// A frame already stored for the asset is replaced under a new row id, because (asset_id,
// frame_index) is unique; of two blocks for one frame the later stays. Stored frames that the new
// blocks do not mention are kept.
void store_ocr(Conn& conn, const base::Json& blocks, const std::string& asset_id) {
  Stmt insert = conn.prepare("INSERT OR REPLACE INTO asset_ocr_blocks VALUES(?,?,?,?,?,?,?)");
  for (const auto& block : blocks) {
    auto frame = integer_arg(block, "frameIndex");
    auto timestamp = integer_arg(block, "timestampMs");
    // The column is NOT NULL, so a missing path is stored as ''; the asset_files view skips such
    // rows and they name no file to clean up.
    auto image = opt_text_arg(block, "imagePath").value_or("");
    auto text = text_arg(block, "text");
    insert.reset();
    insert.bind_all(base::uid(), asset_id, frame, timestamp, image, text, base::now());
    while (insert.step()) {
    }
  }
}

}  // namespace

base::Json job(Conn& conn, const base::Json& args) {
  auto key = text_arg(args, "key");
  auto asset_id = text_arg(args, "assetId");
  auto type = text_arg(args, "type");
  auto status = text_arg(args, "status");
  // Used only when the key is new. On a conflict the existing row keeps its id, so later steps
  // take the id that RETURNING gives and not this one.
  auto candidate = base::uid();
  auto created = base::now();
  auto updated = base::now();

  // A completed job, or a key held by another asset or job type, is left
  // alone: the upsert then returns no id.
  std::optional<std::string> id;
  {
    Stmt upsert = conn.prepare(
        "INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) VALUES(?,?,?,?,?,?,?) "
        "ON CONFLICT(idempotency_key) DO UPDATE SET status=excluded.status,updated_at=excluded.updated_at "
        "WHERE jobs.status!='completed' AND jobs.asset_id=excluded.asset_id AND jobs.job_type=excluded.job_type "
        "RETURNING id");
    upsert.bind_all(candidate, asset_id, type, key, status, created, updated);
    if (upsert.step()) id = upsert.text(0);
    while (upsert.step()) {
    }
  }

  // Without an id the row was left alone, and its checkpoint must be too. A missing or null
  // checkpoint keeps the one stored before.
  if (id && args.contains("checkpoint") && !args["checkpoint"].is_null()) {
    // Stored as JSON text whatever its type, so job_docs can embed it.
    conn.run("INSERT OR REPLACE INTO checkpoints VALUES(?,?)", *id, json_text(args["checkpoint"]));
  }

  // Looked up by asset, type and key instead of id, so a completed job that the upsert skipped is
  // still returned, while a key held by another asset or type does not bring back that job.
  return conn
      .one("SELECT doc FROM job_docs WHERE id=(SELECT id FROM jobs WHERE asset_id=? AND job_type=? AND "
           "idempotency_key=?)",
           asset_id, type, key)
      .json(0);
}

base::Json version(Conn& conn, const base::Json& args) {
  auto asset_id = text_arg(args, "assetId");
  auto version_id = base::uid();

  if (auto job_key = opt_text_arg(args, "jobKey")) {
    auto status = conn.one("SELECT status FROM jobs WHERE asset_id=? AND idempotency_key=?", asset_id, *job_key).text(0);
    // A replayed save of a finished job writes nothing.
    if (status == "completed") return detail(conn, asset_id);
    // The job is marked completed before its version exists. An error further down, such as
    // missing segments, must therefore roll this back, or a retry would take the early return and
    // the transcript would be lost.
    conn.run("UPDATE jobs SET status='completed',updated_at=? WHERE asset_id=? AND idempotency_key=?", base::now(),
             asset_id, *job_key);
  }

  // When no parent is given the insert picks the asset's newest version: after versions 1 and 2
  // the new one is number 3 with 2 as its parent. The first version gets number 1 and a NULL
  // parent.
  auto parent = opt_text_arg(args, "parentVersionId");
  // The row itself is not used. The foreign key would accept a version of any asset, so the query
  // also ties the parent to this one.
  if (parent) conn.one("SELECT 1 FROM transcript_versions WHERE id=? AND asset_id=?", *parent, asset_id);

  auto kind = text_arg(args, "kind");
  auto engine = text_arg(args, "engineName");
  auto full_text = text_arg(args, "fullText");

  // Numbered and parented in one statement, so the number never races.
  conn.run(
      "INSERT INTO transcript_versions SELECT ?,?,coalesce(max(version_no),0)+1,coalesce(?,(SELECT id FROM "
      "transcript_versions WHERE asset_id=? ORDER BY version_no DESC LIMIT 1)),?,?,?,? FROM transcript_versions WHERE "
      "asset_id=?",
      version_id, asset_id, parent, asset_id, kind, engine, full_text, base::now(), asset_id);

  // The array is required but may be empty; an ocr value that is not an array is passed over
  // without an error.
  auto segments = args.find("segments");
  if (segments == args.end() || !segments->is_array()) base::fail("segments");
  store_segments(conn, *segments, version_id, asset_id);

  if (auto ocr = args.find("ocr"); ocr != args.end() && ocr->is_array()) store_ocr(conn, *ocr, asset_id);

  conn.run("UPDATE assets SET status='completed',updated_at=? WHERE id=?", base::now(), asset_id);
  index(conn, asset_id);
  return detail(conn, asset_id);
}

// The array is static, so the returned span stays valid after the call. Each statement yields one
// column of JSON text, which list parses. Comments are matched by platform and work id, so assets
// of the same work show the same ones, 200 at most.
std::span<const DetailQuery> detail_queries() {
  static constexpr DetailQuery kQueries[] = {
      {"comments",
       "SELECT json_object('id',c.id,'authorName',c.author_name,'content',c.content,'likes',c.likes,"
       "'createdAt',c.created_at)\n"
       "        FROM asset_comments c JOIN assets a ON a.platform=c.platform AND a.work_id=c.work_id "
       "WHERE a.id=? ORDER BY c.likes DESC,c.rowid ASC LIMIT 200"},
      {"versions", "SELECT doc FROM version_documents WHERE asset_id=? ORDER BY version_no"},
      {"ocr",
       "SELECT json_object('frameIndex',frame_index,'timestampMs',timestamp_ms,'imagePath',image_path,"
       "'text',ocr_text) FROM asset_ocr_blocks WHERE asset_id=? ORDER BY frame_index"},
      {"analyses",
       "SELECT json_object('id',id,'kind',kind,'content',content) FROM asset_analyses WHERE asset_id=? "
       "ORDER BY rowid DESC"},
  };
  return kQueries;
}

base::Json detail(Conn& conn, std::string_view asset_id) {
  base::Json out = base::Json::object();
  for (const auto& query : detail_queries()) out[std::string(query.key)] = list(conn, query.sql, asset_id);
  return out;
}

}  // namespace db
