#include "main/document_list.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <deque>
#include <functional>
#include <exception>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "db/list.h"

namespace app {
namespace {

// Rows per hand-over; a shorter list is parsed on the calling thread.
constexpr std::size_t kBatchRows = 256;
constexpr unsigned kMaxWorkers = 7;

// Row texts back to back in one buffer, reused from batch to batch: a copy
// per row, allocated right beside the many allocations SQLite makes and
// frees while it builds each row, would leave a heap that makes every later
// allocation slower.
struct StagedTexts {
  std::string bytes;
  std::vector<std::size_t> ends;

  void add(std::string_view text) {
    bytes.append(text);
    ends.push_back(bytes.size());
  }
  // The current row's column 0 as text.
  void add_column(db::Stmt& stmt) {
    const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt.handle(), 0));
    add({text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 0))});
  }
  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

struct Batch {
  std::vector<std::string> texts;
  std::vector<base::Json> values;      // filled by a worker
  std::optional<std::string> failure;  // the first row's failure, if any
  // Raw lists: the texts stay texts, and these keys' values are collected.
  bool raw = false;
  const std::vector<std::string_view>* keys = nullptr;
  std::vector<base::WantedTexts> wanted;
  const RowTexts* on_row = nullptr;  // run on each raw row's texts where it is rewritten
};

// A failure is kept as its message and raised again on the calling thread:
// failures are counted per thread, and one that ended on another thread
// would look like a bug to the database lock.
void parse_batch(Batch& batch) {
  batch.values.reserve(batch.texts.size());
  try {
    for (auto& text : batch.texts) {
      if (!batch.raw) {
        batch.values.push_back(base::parse_json(text));
      } else {
        base::WantedTexts wanted{*batch.keys, {}};
        batch.values.push_back(base::raw_json(base::canonical_json(text, &wanted)));
        if (batch.on_row && *batch.on_row) (*batch.on_row)(wanted);
        batch.wanted.push_back(std::move(wanted));
      }
      // Each row is let go once read: the list is never held twice.
      std::string().swap(text);
    }
  } catch (const base::Failure& failure) {
    batch.failure = failure.what();
  }
}

// Long-lived parsing threads, one fewer than the processor's cores: fresh
// threads would each start a fresh malloc arena, which costs more than the
// parsing saves. A sorted query hands over its rows only once SQLite has
// sorted them all, so the parsing mostly runs after the stepping: the
// calling thread then takes its share of the queue too.
class ParsePool {
 public:
  static ParsePool& shared() {
    static ParsePool* pool = new ParsePool();  // lives as long as the process
    return *pool;
  }
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  // Runs queued tasks on the calling thread until none is left.
  void help() {
    while (true) {
      std::packaged_task<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::future<void> submit(std::function<void()> task) {
    std::packaged_task<void()> job(std::move(task));
    auto done = job.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return done;
  }

 private:
  ParsePool() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers + 1) - 1;
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); }).detach();
  }
  void run() {
    while (true) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace

namespace {

// The sort keys' bytes, back to back in blocks that never move: one
// allocation per row, right beside the many SQLite makes and frees while it
// builds each row, would leave a heap that makes every later allocation
// slower.
class KeyBytes {
 public:
  std::string_view keep(std::string_view bytes) {
    if (blocks_.empty() || kBlockBytes - used_ < bytes.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(kBlockBytes, bytes.size())));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {at, bytes.size()};
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
};

// A row's place under ORDER BY key DESC, rowid DESC: SQLite's order of
// storage classes (NULL, numbers, text, blob), numbers by value, text and
// blobs byte by byte (the BINARY collation).
struct SortKey {
  int storage = 0;
  double number = 0;
  std::string_view bytes;
  std::int64_t rowid = 0;

  static SortKey of(sqlite3_stmt* stmt, KeyBytes& kept) {
    SortKey key;
    switch (sqlite3_column_type(stmt, 1)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        key.storage = 1;
        key.number = sqlite3_column_double(stmt, 1);
        break;
      default: {
        key.storage = sqlite3_column_type(stmt, 1) == SQLITE_TEXT ? 2 : 3;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
        key.bytes = kept.keep({p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))});
      }
    }
    key.rowid = sqlite3_column_int64(stmt, 2);
    return key;
  }
  // Whether this row comes before `other` in descending order.
  bool before(const SortKey& other) const {
    if (storage != other.storage) return storage > other.storage;
    if (storage == 1 && number != other.number) return number > other.number;
    if (int c = bytes.compare(other.bytes); c != 0) return c > 0;
    return rowid > other.rowid;
  }
};

// The rows' indexes in the order of their keys.
std::vector<std::size_t> descending_order(const std::vector<SortKey>& keys) {
  std::vector<std::size_t> rows(keys.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return keys[a].before(keys[b]); });
  return rows;
}

// Column 0 of the current row when it is NULL or a number; nothing for text.
std::optional<base::Json> plain_value(db::Stmt& stmt) {
  switch (sqlite3_column_type(stmt.handle(), 0)) {
    case SQLITE_NULL:
      return base::Json(nullptr);
    case SQLITE_INTEGER:
      return base::Json(stmt.integer(0));
    case SQLITE_FLOAT:
      return base::Json(stmt.real(0));
    default:
      return std::nullopt;
  }
}

db::Stmt prepare_list(db::Conn& conn, std::string_view query, RowOrder order) {
  db::Stmt stmt = conn.prepare(query);
  if (order == RowOrder::ByKeyDescending && sqlite3_bind_parameter_count(stmt.handle()) == 0 &&
      sqlite3_column_count(stmt.handle()) < 3)
    base::fail("A sorted list needs a key and a rowid");
  return stmt;
}

RawList read_list(db::Conn& conn, std::string_view query, bool raw, const std::vector<std::string_view>& keys,
                  RowOrder order, const RowTexts* on_row = nullptr) {
  db::Stmt stmt = prepare_list(conn, query, order);
  if (sqlite3_bind_parameter_count(stmt.handle()) != 0) return {db::list(conn, query), {}};  // its own failure
  const bool sort_here = order == RowOrder::ByKeyDescending;
  std::vector<SortKey> sort_keys;
  KeyBytes key_bytes;

  // Rows that are not text are kept in place; text rows are parsed in
  // batches, each by one worker, and put back in row order at the end.
  struct Slot {
    std::optional<base::Json> value;  // set for non-text rows
  };
  std::vector<Slot> slots;
  std::vector<std::unique_ptr<Batch>> batches;
  // Declared after the batches, so on every way out the workers are done
  // with them before they go.
  struct Running {
    std::vector<std::future<void>> futures;
    ~Running() {
      for (auto& f : futures) {
        if (f.valid()) f.wait();
      }
    }
  } running;
  auto& pool = ParsePool::shared();
  const unsigned workers = pool.size();
  auto new_batch = [&] {
    auto batch = std::make_unique<Batch>();
    batch->raw = raw;
    batch->keys = &keys;
    batch->on_row = on_row;
    return batch;
  };
  auto current = new_batch();

  // The last, partial batch is parsed here while the workers go on.
  auto hand_over = [&](bool last) {
    auto* batch = current.get();
    batches.push_back(std::move(current));
    current = new_batch();
    if (workers == 0 || last) {
      parse_batch(*batch);
      return;
    }
    running.futures.push_back(pool.submit([batch] { parse_batch(*batch); }));
  };

  // Failures come out in row order: a parse failure in an earlier row wins
  // over a later SQLite failure.
  auto finish = [&]() {
    pool.help();
    for (auto& f : running.futures) f.wait();
    for (auto& f : running.futures) f.get();  // a bug in a worker
    for (const auto& b : batches) {
      if (b->failure) base::fail(*b->failure);
    }
  };

  try {
    while (stmt.step()) {
      if (sort_here) sort_keys.push_back(SortKey::of(stmt.handle(), key_bytes));
      if (auto value = plain_value(stmt)) {
        slots.push_back({std::move(value)});
      } else {
        slots.push_back({});
        current->texts.push_back(stmt.text(0));
        if (current->texts.size() == kBatchRows) hand_over(false);
      }
    }
  } catch (const base::Failure&) {
    finish();
    parse_batch(*current);
    if (current->failure) base::fail(*current->failure);
    throw;
  }
  if (!current->texts.empty()) hand_over(true);
  finish();

  RawList result{base::Json::array(), {}};
  base::Json& out = result.list;
  out.get_ref<base::Json::array_t&>().reserve(slots.size());
  if (raw) result.wanted.reserve(slots.size());
  std::size_t batch = 0, index = 0;
  for (auto& slot : slots) {
    if (slot.value) {
      out.push_back(std::move(*slot.value));
      if (raw) result.wanted.push_back({keys, std::vector<std::vector<std::string>>(keys.size())});
      continue;
    }
    out.push_back(std::move(batches[batch]->values[index]));
    if (raw) result.wanted.push_back(std::move(batches[batch]->wanted[index]));
    if (++index == batches[batch]->values.size()) {
      ++batch;
      index = 0;
    }
  }
  if (!sort_here) return result;

  RawList sorted{base::Json::array(), {}};
  sorted.list.get_ref<base::Json::array_t&>().reserve(slots.size());
  auto& unsorted = out.get_ref<base::Json::array_t&>();
  for (std::size_t row : descending_order(sort_keys)) {
    sorted.list.push_back(std::move(unsorted[row]));
    if (raw) sorted.wanted.push_back(std::move(result.wanted[row]));
  }
  return sorted;
}

}  // namespace

base::Json document_list(db::Conn& conn, std::string_view query, RowOrder order) {
  return read_list(conn, query, false, {}, order).list;
}

base::Json document_list_as_built(db::Conn& conn, std::string_view query, RowOrder order) {
  db::Stmt stmt = prepare_list(conn, query, order);
  if (sqlite3_bind_parameter_count(stmt.handle()) != 0) return db::list(conn, query);  // its own failure
  const bool sort_here = order == RowOrder::ByKeyDescending;
  std::vector<SortKey> sort_keys;
  KeyBytes key_bytes;
  base::Json::array_t rows;
  // Rows become values a batch at a time (see StagedTexts).
  StagedTexts staged;
  auto take_staged = [&] {
    for (std::size_t i = 0; i < staged.size(); ++i) rows.push_back(base::raw_json_text(staged[i]));
    staged.bytes.clear();
    staged.ends.clear();
  };
  while (stmt.step()) {
    if (sort_here) sort_keys.push_back(SortKey::of(stmt.handle(), key_bytes));
    if (auto value = plain_value(stmt)) staged.add(base::dump_json(*value));
    else staged.add_column(stmt);
    if (staged.size() == kBatchRows) take_staged();
  }
  take_staged();
  if (!sort_here) return base::Json(std::move(rows));
  base::Json::array_t sorted;
  sorted.reserve(rows.size());
  for (std::size_t row : descending_order(sort_keys)) sorted.push_back(std::move(rows[row]));
  return base::Json(std::move(sorted));
}

RawList document_list_raw(db::Conn& conn, std::string_view query, const std::vector<std::string_view>& wanted,
                          RowOrder order, const RowTexts& on_row) {
  return read_list(conn, query, true, wanted, order, &on_row);
}

}  // namespace app
