// The interface snapshot: the whole state the web interface shows, built in
// the operation's transaction. Building it makes the assets' managed files
// readable through the shell's asset protocol.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"
#include "app/app.h"
#include "app/shell.h"

namespace app {

// Snapshot {assets, rules, port, appVersion, settings {cache, autoDelete,
// hotFolder}, feishu, collections, glossary, creatorAccounts, publishDrafts,
// pairings, captures, personas, jobs}.
// Tree: every document parsed into the value (in-process callers read it).
// Written: the documents stay texts in the writer's form (base::raw_json),
// the same bytes once the answer is written out, without building a tree
// per document; for the answer the web view receives.
enum class SnapshotForm { Tree, Written };
base::Json snapshot(db::Conn& conn, App& app, ShellHandle& shell, bool cli_available,
                    SnapshotForm form = SnapshotForm::Tree);

// A text that changes whenever the snapshot could: this run's id, the rows
// the connection has changed so far (any write, committed or not, moves it;
// a rolled-back one only costs one full snapshot), the commits of other
// connections, and the command-line availability, the one input of the
// snapshot that is not in the library.
std::string change_mark(db::Conn& conn, bool cli_available);

// Allows in the scope every local file of the asset documents (localImages,
// mediaLocalPath, audioLocalPath) that passes the managed-file check; a path
// that fails it is skipped. Paths the scope already holds are not checked
// again: the scope only grows, so allowing them again would change nothing.
void allow_asset_files(db::Conn& conn, AssetScope& scope, const base::Json& assets);

// The snapshot's queries: the asset documents, then each list in the order
// the snapshot reads them (key, statement).
struct SnapshotQuery {
  std::string_view key;
  std::string_view sql;
};
std::span<const SnapshotQuery> snapshot_queries();

}  // namespace app
