// Originals and covers: candidates gathered into groups and ranked, each
// group served from the library when it has a file already, else downloaded
// without the lock, and every new file recorded in one transaction.
#include "cdn/ensure.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "base/error.h"
#include "db/settings.h"
#include "media/managed.h"
#include "trust/rules.h"

namespace cdn {

namespace fs = std::filesystem;

namespace {

// The bitrate keeps the low 60 bits of a sort key and the flags sit above it, so clamping to this
// value stops a huge bitrate from reading as a codec or DASH flag.
constexpr std::uint64_t kBitrateMask = (std::uint64_t{1} << 60) - 1;
constexpr std::uint64_t kDashBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kAv1Bit = std::uint64_t{1} << 61;
constexpr std::uint64_t kH265Bit = std::uint64_t{1} << 60;
constexpr std::int64_t kCoverGroup = -1;

struct Candidate {
  std::string url;
  std::uint64_t key = 0;
};

const base::Json* field(const base::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const base::Json& object, const char* key) {
  const base::Json* v = field(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A bitrate that is a positive integer; anything else has none.
std::optional<std::uint64_t> positive_bitrate(const base::Json& candidate) {
  const base::Json* v = field(candidate, "bitrate");
  if (!v) return std::nullopt;
  // An unsigned number also passes is_number_integer, so it is tested first; read as signed, a
  // value above 2^63 - 1 would turn negative and count as no bitrate.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n ? std::optional(n) : std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The media index of a candidate: nullopt to skip it (negative), a failure
// for anything that is not an integer up to 2^63 - 1. Missing or null is 0.
std::optional<std::int64_t> media_index(const base::Json& candidate) {
  const base::Json* v = field(candidate, "index");
  if (!v || v->is_null()) return 0;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) base::fail("媒体序号无效");
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  }
  base::fail("媒体序号无效");
}

// The rule media hosts: every text of every platform's mediaHosts.
std::vector<std::string> rule_media_hosts(db::Conn& conn) {
  std::vector<std::string> hosts;
  base::Json rules;
  try {
    rules = trust::rules(conn);
  } catch (const base::Failure&) {
    // Unreadable rules leave the list empty, so host_allowed goes by the built-in hosts alone.
    return hosts;
  }
  const base::Json* platforms = field(rules, "platforms");
  if (!platforms || !platforms->is_structured()) return hosts;
  for (const auto& platform : *platforms) {
    const base::Json* list = field(platform, "mediaHosts");
    if (!list || !list->is_array()) continue;
    for (const auto& host : *list) {
      if (host.is_string()) hosts.push_back(host.get<std::string>());
    }
  }
  return hosts;
}

// Out-of-space (a full disk or a used-up disk quota) and permission errors
// of the operating system end the whole call: no other candidate could be
// written either.
bool cannot_write(const std::string& message) {
  for (int code : {ENOSPC, EDQUOT, EACCES, EPERM}) {
    // A Failure is compared by its text, so the match works only while fetch passes on the bare
    // strerror message; a prefix added there would make a full disk look like one bad candidate.
    if (message == std::strerror(code)) return true;
  }
  return false;
}

}  // namespace

std::uint64_t sort_key(const base::Json& candidate, const std::vector<std::uint64_t>& dash_bitrates) {
  const std::string url = text_field(candidate, "url").value_or("");
  const auto bitrate = positive_bitrate(candidate);
  const auto codec = text_field(candidate, "codec");

  std::uint64_t key = bitrate ? std::min(*bitrate, kBitrateMask) : kBitrateMask;
  // A plain URL also counts as DASH when its bitrate equals that of a /play/dash/ candidate: with
  // 2000 in dash_bitrates, any candidate at 2000 gets bit 63.
  const bool dash = contains(url, "/play/dash/") ||
                    (bitrate && std::find(dash_bitrates.begin(), dash_bitrates.end(), *bitrate) != dash_bitrates.end());
  if (dash) key |= kDashBit;
  // A recognised codec name overrides the URL: "h264" sets no flag even if the URL contains "av1".
  // Names match exactly, so "AV1" falls through to the URL test.
  const bool named = codec && (*codec == "av1" || *codec == "h264" || *codec == "h265" || *codec == "hevc");
  if (named) {
    if (*codec == "av1") key |= kAv1Bit;
    if (*codec == "h265" || *codec == "hevc") key |= kH265Bit;
  } else if (contains(url, "av1")) {
    key |= kAv1Bit;
  } else if (contains(url, "h265") || contains(url, "hevc")) {
    key |= kH265Bit;
  }
  return key;
}

base::Json doc(db::Conn& conn, std::string_view asset_id) {
  return conn.one("SELECT doc FROM asset_documents WHERE id=?", asset_id).json(0);
}

std::optional<fs::path> cached(db::Conn& conn, const base::Json& document, std::int64_t group) {
  std::optional<std::string> path;
  // Covers are keyed by asset id but media by platform, work id and index, so assets that share a
  // platform and work id share their media rows.
  if (group == kCoverGroup) {
    const std::string id = app::val(document, "id");
    auto s = conn.prepare("SELECT path FROM cached_covers WHERE asset_id=?");
    s.bind_all(id);
    if (s.step()) path = s.text(0);
  } else {
    const std::string platform = app::val(document, "platform");
    const std::string work_id = app::val(document, "workId");
    auto s = conn.prepare("SELECT path FROM media WHERE platform=? AND work_id=? AND idx=?");
    s.bind_all(platform, work_id, group);
    if (s.step()) path = s.text(0);
  }
  if (!path) return std::nullopt;
  try {
    return media::safe(conn, fs::path(*path));
  } catch (const base::Failure&) {
    return std::nullopt;  // gone or unsafe: fetch it again
  }
}

// Reads under the lock, downloads group by group without it, then takes it again to record all new
// files in one transaction. Until the commit each file belongs to a Pending, so a failure before
// then deletes what this call downloaded.
base::Json ensure(app::App& app, std::string_view asset_id, bool cover, const NetPolicy& policy) {
  base::Json document;
  std::vector<std::string> hosts;
  {
    auto guard = app.db();
    document = doc(*guard, asset_id);
    hosts = rule_media_hosts(*guard);
  }

  const base::Json* candidates = field(document, "mediaCandidates");
  const bool image_note = text_field(document, "contentType") == "image_note";
  const auto cover_url = text_field(document, "coverUrl");

  // Gathered in a pass of its own because sort_key must know every DASH bitrate before it ranks
  // the first candidate.
  std::vector<std::uint64_t> dash_bitrates;
  if (candidates && candidates->is_array()) {
    for (const auto& c : *candidates) {
      const auto url = text_field(c, "url");
      const base::Json* b = field(c, "bitrate");
      if (!url || !contains(*url, "/play/dash/") || !b) continue;
      if (b->is_number_unsigned()) dash_bitrates.push_back(b->get<std::uint64_t>());
      else if (b->is_number_integer() && b->get<std::int64_t>() >= 0) dash_bitrates.push_back(b->get<std::int64_t>());
    }
  }

  std::map<std::int64_t, std::vector<Candidate>> groups;
  if (cover && cover_url) groups[kCoverGroup].push_back({*cover_url, 0});
  if (candidates && candidates->is_array()) {
    for (const auto& c : *candidates) {
      const auto index = media_index(c);
      if (!index) continue;
      if (*index > 0 && !image_note) continue;
      const auto url = text_field(c, "url");
      if (!url) continue;
      groups[cover ? kCoverGroup : *index].push_back({*url, sort_key(c, dash_bitrates)});
    }
  }
  if (groups.empty()) base::fail(kExpiredLink);

  const bool image_expected = cover || image_note;
  const std::uint64_t limit = cover ? kCoverLimit : kOriginalLimit;

  std::vector<std::pair<std::int64_t, Pending>> kept;
  for (auto& [group, list] : groups) {
    // Only originals of non-image works are ranked. Alternatives for covers and images keep the
    // document's order, and the stable sort does the same for equal keys.
    if (!cover && !image_note && list.size() >= 2) {
      std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
    }
    std::optional<fs::path> existing;
    {
      // The guard's scope ends before the download, so other callers can use the database
      // meanwhile; the final transaction therefore repeats this lookup.
      auto guard = app.db();
      existing = cached(*guard, document, group);
    }
    if (existing) {
      if (cover) return existing->string();
      continue;
    }

    std::optional<Pending> got;
    for (const auto& candidate : list) {
      try {
        if (cover && !image_note && candidate.url != cover_url) {
          // A video rendition may give its first frame from a short prefix.
          try {
            // With the trial limit fetch asks for bytes 0 to 524287. If that prefix yields no
            // image, or the server sends more than the limit, the failure is dropped and the same
            // URL is tried again below with the full cover limit.
            got = download(app, candidate.url, true, kCoverTrialLimit, true, hosts, policy);
            break;
          } catch (const base::Failure&) {
          }
        }
        got = download(app, candidate.url, image_expected, limit, cover, hosts, policy);
        break;
      } catch (const base::Failure& failure) {
        const std::string message = failure.what();
        if (message == "Media workers busy") base::fail("媒体处理繁忙，请稍后重试");
        if (cannot_write(message)) base::fail("无法写入缓存，请检查空间和权限");
      }
    }
    // One group without a file fails the whole call, and the files already in `kept` are deleted
    // with it.
    if (!got) base::fail(kExpiredLink);
    kept.emplace_back(group, std::move(*got));
  }

  auto guard = app.db();
  db::Tx tx(*guard);
  // The document may have changed while the lock was free, so the rows are written from a fresh
  // copy.
  const base::Json current = doc(*guard, asset_id);
  base::Json result;
  for (auto& [group, file] : kept) {
    if (auto existing = cached(*guard, current, group)) {
      // Another call recorded this group meanwhile: keep its file.
      result = existing->string();
      // Assigning an empty Pending deletes the duplicate at once and makes the release below do
      // nothing for it.
      file = Pending();
      continue;
    }
    const std::string path = file.path().string();
    if (cover) {
      guard->run("INSERT OR REPLACE INTO cached_covers VALUES(?,?)", asset_id, path);
    } else {
      guard->run("INSERT OR REPLACE INTO media VALUES(?,?,?,?)", app::val(current, "platform"),
                 app::val(current, "workId"), group, path);
    }
    result = path;
  }
  if (!cover) {
    guard->run("DELETE FROM settings WHERE key=?", db::detached_key(asset_id));
    result = doc(*guard, asset_id);
  }
  tx.commit();
  // Released only after the commit: if that throws, the guards still delete the files, so
  // unrecorded ones do not pile up.
  for (auto& [group, file] : kept) file.release();
  return result;
}

}  // namespace cdn
