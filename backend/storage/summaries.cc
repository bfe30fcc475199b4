#include "backend/storage/summaries.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/storage/issue_counts.h"
#include "backend/storage/schema.h"

namespace brightwren::storage {

namespace {

// Both walk a covering index in group order (AddSummarySourceIndexes): one
// pass, no sort and no row lookups. The groups are folded here rather than by
// SQL aggregates, which cost several times the walk itself: MAX of text is the
// greatest by bytes (NULL only when every row is NULL), and in (key, referrer)
// order the distinct referrers are the changes of referrer within a group.
constexpr std::string_view kImageRows = R"sql(
SELECT image_url, page_url, alt_text, status_code, content_type, size_bytes
FROM images INDEXED BY idx_images_summary
ORDER BY image_url, page_url)sql";

// The same rows by URL id: the images' URLs in their order, each with its
// rows from the index, which gives them by page id (one per URL) within.
constexpr std::string_view kImageRowsByID = R"sql(
SELECT u.url, i.page_id, i.alt_text, i.status_code, i.content_type, i.size_bytes
FROM urls u JOIN image_rows i INDEXED BY idx_images_summary ON i.image_id = u.id
ORDER BY u.url, i.page_id)sql";

constexpr std::string_view kImageInsert = R"sql(
INSERT OR REPLACE INTO image_summary
  (image_url, alt_text, status_code, content_type, size_bytes, inlinks, unique_inlinks)
VALUES (?, ?, ?, ?, ?, ?, ?))sql";

// External targets are never fetched here, so every row gets status 0.
// The greatest link type is "nofollow" when any reference is nofollow.
constexpr std::string_view kExternalRows = R"sql(
SELECT target_url, source_url, anchor_text, link_type
FROM links INDEXED BY idx_links_external_summary
WHERE link_type IN ('external', 'nofollow')
ORDER BY target_url, source_url)sql";

// The same rows by URL id: the index walk gives each target's rows together
// and, within them, each source's, which is all the folding needs. A source
// is told apart by its id (one per URL), so only the targets' URLs are
// looked up: a lookup of each source's took most of the rebuild.
std::string externalRowsByID(bool anchorIds) {
  return "SELECT t.url, l.source_id, " + AnchorTextOf(anchorIds, "l") + ", " + LinkTypeName("l.link_type") +
         " FROM link_rows l INDEXED BY idx_links_external_summary JOIN urls t ON t.id = l.target_id"
         " WHERE l.link_type IN (1, 4) ORDER BY l.target_id, l.source_id";
}

constexpr std::string_view kExternalInsert = R"sql(
INSERT OR REPLACE INTO external_summary
  (target_url, anchor_text, status_code, inlinks, unique_inlinks, link_type)
VALUES (?, ?, 0, ?, ?, ?))sql";

// The greatest text of a group's column, as SQL's MAX compares it.
struct MaxText {
  std::string value;
  bool seen = false;

  void Add(const Statement& row, int column) {
    if (row.IsNull(column)) return;
    std::string_view v = row.TextView(column);
    if (!seen || v > value) value.assign(v);
    seen = true;
  }
};

struct MaxInt {
  int64_t value = 0;
  bool seen = false;

  void Add(const Statement& row, int column) {
    if (row.IsNull(column)) return;
    int64_t v = row.Int(column);
    if (!seen || v > value) value = v;
    seen = true;
  }
};

// Feeds the rows of `select`, ordered by (key, referrer), to a group: Add(row)
// for each row of the group, then Flush(key) once it ends.
template <typename Group>
Error foldGroups(Connection& conn, std::string_view select, Group& group) {
  Result<Statement> rows = conn.Prepare(select);
  if (!rows.ok()) return rows.error();
  std::string key, referrer;
  bool open = false;
  for (;;) {
    Result<bool> row = rows->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    std::string_view k = rows->TextView(0), r = rows->TextView(1);
    if (!open || k != key) {
      if (open)
        if (Error err = group.Flush(key)) return err;
      group = Group{group.insert};
      key.assign(k);
      open = true;
    } else if (r == referrer) {
      group.Add(*rows, /*newReferrer=*/false);
      continue;
    }
    referrer.assign(r);
    group.Add(*rows, /*newReferrer=*/true);
  }
  return open ? group.Flush(key) : Error{};
}

struct ImageGroup {
  Statement* insert;
  MaxText alt, contentType;
  MaxInt status, size;
  int64_t rows = 0, pages = 0;

  void Add(const Statement& row, bool newReferrer) {
    alt.Add(row, 2);
    status.Add(row, 3);
    contentType.Add(row, 4);
    size.Add(row, 5);
    ++rows;
    pages += newReferrer ? 1 : 0;
  }
  Error Flush(const std::string& url) {
    insert->BindAll(url, alt.value, status.value, contentType.value, size.value, rows, pages);
    Error err = insert->Run();
    insert->Reset();
    return err;
  }
};

struct ExternalGroup {
  Statement* insert;
  MaxText anchor, type;
  int64_t rows = 0, sources = 0;

  void Add(const Statement& row, bool newReferrer) {
    anchor.Add(row, 2);
    type.Add(row, 3);
    ++rows;
    sources += newReferrer ? 1 : 0;
  }
  Error Flush(const std::string& url) {
    insert->BindAll(url, anchor.value, rows, sources, type.value);
    Error err = insert->Run();
    insert->Reset();
    return err;
  }
};

template <typename Group>
Error rebuild(Connection& conn, std::string_view select, std::string_view insertSQL) {
  Result<Statement> insert = conn.Prepare(insertSQL);
  if (!insert.ok()) return insert.error();
  Group group{&*insert};
  return foldGroups(conn, select, group);
}

// The process-wide rebuild-running flag.
struct RebuildState {
  std::mutex mu;  // Guards the three fields below.
  std::condition_variable finished;
  bool running = false;
  int64_t started = 0;
};

RebuildState& state() {
  static RebuildState* s = new RebuildState;  // Never destroyed: a rebuild may outlive main.
  return *s;
}

void rebuildInBackground(const std::string& path) {
  // The trigger ran under the shared database lock; by now that caller may
  // have let go and the process may have switched files.
  if (Result<std::shared_ptr<Database>> db = GetDB(); db.ok() && (*db)->path() == path)
    MaterializeResourceSummaries(db->get()).Ignore();
  RebuildState& s = state();
  {
    std::scoped_lock lock(s.mu);
    s.running = false;
  }
  s.finished.notify_all();
}

}  // namespace

Error MaterializeResourceSummaries(Database* db) {
  if (db == nullptr) return {};
  Result<Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  Transaction tx(**conn);
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  // The kept issue counts stay current across the rebuild and its changes
  // of the schema: it sets the image counts, the only ones that read the
  // summaries.
  const bool totalsCurrent = IssueTotalsCurrent(**conn);
  // A file from an earlier build, or one whose indexes are built when its
  // crawl ends, gets them here.
  if (Error err = AddSummarySourceIndexes(**conn)) return err;
  // A failure rolls the transaction back.
  if (Error err = ResetSummaryTables(**conn)) return err;
  Result<bool> imageIds = HasImageIds(**conn);
  if (!imageIds.ok()) return imageIds.error();
  if (Error err = rebuild<ImageGroup>(**conn, *imageIds ? kImageRowsByID : kImageRows, kImageInsert)) return err;
  Result<bool> ids = HasLinkIds(**conn);
  if (!ids.ok()) return ids.error();
  Result<bool> anchorIds = HasAnchorIds(**conn);
  if (!anchorIds.ok()) return anchorIds.error();
  if (Error err = rebuild<ExternalGroup>(**conn, *ids ? externalRowsByID(*anchorIds) : std::string(kExternalRows),
                                         kExternalInsert))
    return err;
  if (Error err = BuildSummaryIndexes(**conn)) return err;
  RecountStoredImageIssues(**conn, totalsCurrent);
  return tx.Commit();
}

void checkAndTriggerMaterialization(Database* db) {
  if (db == nullptr) return;
  RebuildState& s = state();
  {
    std::scoped_lock lock(s.mu);
    if (s.running) return;
    s.running = true;
    ++s.started;
  }
  try {
    std::thread(rebuildInBackground, db->path()).detach();
  } catch (const std::system_error&) {
    // No thread to be had: leave the summaries for the next trigger.
    std::scoped_lock lock(s.mu);
    s.running = false;
  }
}

bool WaitForBackgroundRebuild(std::chrono::milliseconds timeout) {
  RebuildState& s = state();
  std::unique_lock lock(s.mu);
  return s.finished.wait_for(lock, timeout, [&] { return !s.running; });
}

int64_t BackgroundRebuildsStarted() {
  RebuildState& s = state();
  std::scoped_lock lock(s.mu);
  return s.started;
}

}  // namespace brightwren::storage
