#include "backend/storage/batch_writer.h"

#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "backend/storage/database.h"
#include "backend/storage/flush_hook.h"
#include "backend/storage/schema.h"

namespace brightwren::storage {

namespace {

// Buffer limits and initial capacities, as multiples of the page limit.
constexpr int kLinkMultiple = 5;
constexpr int kHopMultiple = 2;
constexpr int kImageMultiple = 5;
constexpr int kImageUpdateMultiple = 5;
constexpr int kHreflangMultiple = 4;
constexpr int kSchemaMultiple = 3;

constexpr const char* kPageUpsert = R"sql(
INSERT INTO pages (url, title, status_code, response_time_ms, ttfb_ms, redirect_url, outlinks, h1,
  h1_count, h2, h2_count, word_count, text_ratio, body_hash, description, canonical, indexable,
  charset, depth, inlinks, unique_inlinks, pagerank, custom_extractions, images_count, rel_prev,
  rel_next, screenshot_path, in_sitemap, is_external, content_type)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(url) DO UPDATE SET
  title = excluded.title, status_code = excluded.status_code,
  response_time_ms = excluded.response_time_ms, ttfb_ms = excluded.ttfb_ms,
  redirect_url = excluded.redirect_url, outlinks = excluded.outlinks, h1 = excluded.h1,
  h1_count = excluded.h1_count, h2 = excluded.h2, h2_count = excluded.h2_count,
  word_count = excluded.word_count, text_ratio = excluded.text_ratio,
  body_hash = excluded.body_hash, description = excluded.description,
  canonical = excluded.canonical, indexable = excluded.indexable, charset = excluded.charset,
  depth = excluded.depth, inlinks = excluded.inlinks, unique_inlinks = excluded.unique_inlinks,
  pagerank = excluded.pagerank, custom_extractions = excluded.custom_extractions,
  images_count = excluded.images_count, rel_prev = excluded.rel_prev, rel_next = excluded.rel_next,
  screenshot_path = excluded.screenshot_path,
  in_sitemap = CASE WHEN excluded.in_sitemap = 1 THEN 1 ELSE pages.in_sitemap END,
  is_external = excluded.is_external, content_type = excluded.content_type
)sql";

// True when SQLite's result code says the file itself refuses the write (a
// full disk, a read-only or broken file): trying the same rows again cannot
// help until something outside the crawl changes.
bool refusesWrites(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

bool isBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Runs `bind` and the statement for every record. A row refused for its own
// content is skipped; a row the file refuses ends the batch with the error.
template <typename T, typename BindFn>
Error writeAll(Connection& conn, const char* sql, const std::vector<T>& records, BindFn bind) {
  if (records.empty()) return {};
  Result<Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return {};
  for (const T& r : records) {
    bind(*stmt, r);
    Error err = stmt->Run();
    if (err && refusesWrites(sqlite3_extended_errcode(conn.raw()))) return err;
    stmt->Reset();
  }
  return {};
}

// Turns the triggers of `conn` off while it lives. Changing the setting
// expires the connection's prepared statements, which compile again, with
// the setting of the moment, when they next run.
class TriggersOff {
 public:
  explicit TriggersOff(Connection& conn) : conn_(conn) {
    sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  }
  ~TriggersOff() { sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr); }
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;

 private:
  Connection& conn_;
};

// The runs of consecutive link rows of one source that a batch wrote, each
// recorded once in link_spans (by the source's URL or its id).
template <typename Source>
class LinkRuns {
 public:
  void Row(Source source, int64_t id) {
    if (open_ && runs_.back().source == source && runs_.back().last + 1 == id) {
      runs_.back().last = id;
    } else {
      runs_.push_back({source, id, id});
      open_ = true;
    }
  }
  void Skipped() { open_ = false; }  // A skipped row ends the run.

  Error Save(Connection& conn, const char* sql) const {
    Result<Statement> stmt = conn.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    for (const Run& run : runs_) {
      stmt->BindAll(run.source, run.first, run.last);
      Error err = stmt->Run();
      stmt->Reset();
      if (err) return err;  // Without its run a page would lose its outlinks: the batch is tried again.
    }
    return {};
  }

 private:
  struct Run {
    Source source;
    int64_t first, last;
  };
  std::vector<Run> runs_;
  bool open_ = false;
};

// The ids of the texts of one column that has a row per distinct text
// (`urls`, `anchors`), each looked up (or added) once a batch: the map holds
// views of the batch's own strings, so what it keeps is bounded by the batch
// and gone with it, and an id it holds is never one of a transaction that
// was rolled back.
class TextIds {
 public:
  static Result<TextIds> Prepare(Connection& conn, std::string_view table, std::string_view column, size_t expected) {
    Result<Statement> find = conn.Prepare(fmt::format("SELECT id FROM {} WHERE {} = ?", table, column));
    if (!find.ok()) return find.error();
    Result<Statement> add = conn.Prepare(fmt::format("INSERT INTO {} ({}) VALUES (?)", table, column));
    if (!add.ok()) return add.error();
    return TextIds(conn, std::move(*find), std::move(*add), expected);
  }

  // The id of `text`, or 0 when it could not be stored (`err` says whether
  // the file refused the write).
  int64_t Of(std::string_view text, Error& err) {
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    find_.Bind(1, text);
    Result<bool> row = find_.Step();
    int64_t id = row.ok() && *row ? find_.Int(0) : 0;
    find_.Reset();
    if (!row.ok()) {
      err = row.error();
      return 0;
    }
    if (id == 0) {
      add_.Bind(1, text);
      err = add_.Run();
      add_.Reset();
      if (err) return 0;
      id = sqlite3_last_insert_rowid(conn_->raw());
    }
    ids_.emplace(text, id);
    return id;
  }

 private:
  TextIds(Connection& conn, Statement find, Statement add, size_t expected)
      : conn_(&conn), find_(std::move(find)), add_(std::move(add)) {
    ids_.reserve(expected);
  }

  Connection* conn_;
  Statement find_, add_;
  std::unordered_map<std::string_view, int64_t> ids_;
};

// Writes links by URL id, and by anchor id in files that keep the anchor
// texts apart.
Error writeLinkIds(Connection& conn, const std::vector<LinkRecord>& links) {
  Result<bool> spans = HasLinkSpans(conn);
  if (!spans.ok()) return spans.error();
  Result<bool> anchorIds = HasAnchorIds(conn);
  if (!anchorIds.ok()) return anchorIds.error();
  Result<TextIds> urls = TextIds::Prepare(conn, "urls", "url", links.size());
  if (!urls.ok()) return urls.error();
  std::optional<TextIds> anchors;
  if (*anchorIds) {
    Result<TextIds> prepared = TextIds::Prepare(conn, kAnchorsTable, "text", links.size() / 4);
    if (!prepared.ok()) return prepared.error();
    anchors.emplace(std::move(*prepared));
  }
  LinkRuns<int64_t> runs;
  {
    TriggersOff off(conn);
    Result<Statement> stmt = conn.Prepare(
        fmt::format("INSERT INTO link_rows (source_id, target_id, {}, link_type) VALUES (?, ?, ?, ?)",
                    *anchorIds ? "anchor_id" : "anchor_text"));
    if (!stmt.ok()) return stmt.error();
    for (const LinkRecord& r : links) {
      Error err;
      int64_t source = urls->Of(r.SourceURL, err);
      int64_t target = err ? 0 : urls->Of(r.TargetURL, err);
      int64_t anchor = err || !anchors ? 0 : anchors->Of(r.AnchorText, err);
      if (!err) {
        stmt->Bind(1, source);
        stmt->Bind(2, target);
        if (anchors) {
          stmt->Bind(3, anchor);
        } else {
          stmt->Bind(3, r.AnchorText);
        }
        if (int code = LinkTypeCode(r.LinkType)) {
          stmt->Bind(4, code);
        } else {
          stmt->Bind(4, r.LinkType);
        }
        err = stmt->Run();
        stmt->Reset();
      }
      if (err) {
        if (refusesWrites(sqlite3_extended_errcode(conn.raw()))) return err;
        runs.Skipped();
        continue;
      }
      runs.Row(source, sqlite3_last_insert_rowid(conn.raw()));
    }
  }
  if (!*spans) return {};
  return runs.Save(conn, "INSERT OR REPLACE INTO link_spans (source_id, first_id, last_id) VALUES (?, ?, ?)");
}

constexpr const char* kLinkInsert =
    "INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES (?, ?, ?, ?)";

// In a file that keeps runs of each page's links, the trigger that extends
// them would run two statements for every link; the writer turns it off
// for its own inserts and records each run of consecutive rows of one
// source once instead.
Error writeLinks(Connection& conn, const std::vector<LinkRecord>& links) {
  if (links.empty()) return {};
  Result<bool> ids = HasLinkIds(conn);
  if (!ids.ok()) return ids.error();
  if (*ids) return writeLinkIds(conn, links);
  Result<bool> spans = HasLinkSpans(conn);
  if (!spans.ok() || !*spans)
    return writeAll(conn, kLinkInsert, links, [](Statement& s, const LinkRecord& r) {
      s.BindAll(r.SourceURL, r.TargetURL, r.AnchorText, r.LinkType);
    });
  LinkRuns<std::string_view> runs;
  {
    TriggersOff off(conn);
    Result<Statement> stmt = conn.Prepare(kLinkInsert);
    if (!stmt.ok()) return {};
    for (const LinkRecord& r : links) {
      stmt->BindAll(r.SourceURL, r.TargetURL, r.AnchorText, r.LinkType);
      Error err = stmt->Run();
      stmt->Reset();
      if (err) {
        if (refusesWrites(sqlite3_extended_errcode(conn.raw()))) return err;
        runs.Skipped();
        continue;
      }
      runs.Row(r.SourceURL, sqlite3_last_insert_rowid(conn.raw()));
    }
  }
  return runs.Save(conn, "INSERT OR REPLACE INTO link_spans (source_url, first_id, last_id) VALUES (?, ?, ?)");
}

// Writes images, by URL id in files that keep them so.
Error writeImages(Connection& conn, const std::vector<ImageRecord>& images) {
  if (images.empty()) return {};
  Result<bool> ids = HasImageIds(conn);
  if (!ids.ok()) return ids.error();
  if (!*ids)
    return writeAll(conn,
                    "INSERT INTO images (page_url, image_url, alt_text, status_code, content_type, size_bytes)"
                    " VALUES (?, ?, ?, ?, ?, ?)",
                    images, [](Statement& s, const ImageRecord& r) {
                      s.BindAll(r.PageURL, r.ImageURL, r.AltText, r.StatusCode, r.ContentType, r.SizeBytes);
                    });
  Result<TextIds> urls = TextIds::Prepare(conn, "urls", "url", images.size());
  if (!urls.ok()) return urls.error();
  Result<Statement> stmt = conn.Prepare(
      "INSERT INTO image_rows (page_id, image_id, alt_text, status_code, content_type, size_bytes)"
      " VALUES (?, ?, ?, ?, ?, ?)");
  if (!stmt.ok()) return stmt.error();
  for (const ImageRecord& r : images) {
    Error err;
    int64_t page = urls->Of(r.PageURL, err);
    int64_t image = err ? 0 : urls->Of(r.ImageURL, err);
    if (!err) {
      stmt->BindAll(page, image, r.AltText, r.StatusCode, r.ContentType, r.SizeBytes);
      err = stmt->Run();
      stmt->Reset();
    }
    if (err && refusesWrites(sqlite3_extended_errcode(conn.raw()))) return err;
  }
  return {};
}

Error writePages(Connection& conn, const std::vector<PageRecord>& pages) {
  if (pages.empty()) return {};
  Result<Statement> stmt = conn.Prepare(kPageUpsert);
  if (!stmt.ok()) {
    std::fprintf(stderr, "[BATCH WRITER ERROR] Prepare page insert failed: %s\n", stmt.error().message().c_str());
    return {};
  }
  for (const PageRecord& p : pages) {
    stmt->BindAll(p.URL, p.Title, p.StatusCode, p.ResponseTimeMs, p.TTFBMs, p.RedirectURL, p.Outlinks, p.H1,
                  p.H1Count, p.H2, p.H2Count, p.WordCount, p.TextRatio, p.BodyHash, p.Description,
                  p.Canonical, p.Indexable, p.Charset, p.Depth, p.Inlinks, p.UniqueInlinks, p.PageRank,
                  EncodeExtractions(p.CustomExtractions), p.ImagesCount, p.RelPrev, p.RelNext,
                  p.ScreenshotPath, p.InSitemap, p.IsExternal, p.ContentType);
    if (Error err = stmt->Run()) {
      if (refusesWrites(sqlite3_extended_errcode(conn.raw()))) return err;
      std::fprintf(stderr, "[BATCH WRITER WARN] Failed executing page insert on %s: %s\n", p.URL.c_str(),
                   err.message().c_str());
    }
    stmt->Reset();
  }
  return {};
}

// A batch that meets a busy database is tried again after these waits,
// doubling, for up to kBusyPatience; then it waits in the buffers for the
// next flush. It is never dropped.
constexpr std::chrono::milliseconds kFirstBusyWait{50};
constexpr std::chrono::milliseconds kMaxBusyWait{2000};
constexpr std::chrono::seconds kBusyPatience{60};

std::mutex currentMu;  // Guards currentWriter.
std::shared_ptr<BatchWriter> currentWriter;

}  // namespace

bool BatchWriter::Batch::empty() const {
  return pages.empty() && links.empty() && hops.empty() && images.empty() && imageUpdates.empty() &&
         hreflangs.empty() && schemas.empty();
}

BatchWriter::BatchWriter(int batchLimit, std::chrono::milliseconds flushInterval)
    : batchLimit_(batchLimit > 0 ? batchLimit : 100),
      flushInterval_(flushInterval.count() > 0 ? flushInterval : std::chrono::milliseconds(500)),
      buffers_(freshBatch()),
      timer_([this] { run(); }) {}

BatchWriter::~BatchWriter() { Close(); }

BatchWriter::Batch BatchWriter::freshBatch() const {
  Batch b;
  b.pages.reserve(batchLimit_);
  b.links.reserve(batchLimit_ * kLinkMultiple);
  b.hops.reserve(batchLimit_ * kHopMultiple);
  b.images.reserve(batchLimit_ * kImageMultiple);
  b.imageUpdates.reserve(batchLimit_ * kImageUpdateMultiple);
  b.hreflangs.reserve(batchLimit_ * kHreflangMultiple);
  b.schemas.reserve(batchLimit_ * kSchemaMultiple);
  return b;
}

template <typename T>
void BatchWriter::queue(std::vector<T> Batch::*buffer, std::vector<T> records, int multiple) {
  if (records.empty()) return;
  size_t length;
  {
    std::scoped_lock lock(mu);
    std::vector<T>& target = buffers_.*buffer;
    if (target.empty() && target.capacity() < records.size()) {
      target = std::move(records);
    } else {
      target.insert(target.end(), std::make_move_iterator(records.begin()),
                    std::make_move_iterator(records.end()));
    }
    length = target.size();
  }
  if (length >= static_cast<size_t>(multiple) * batchLimit_) Flush();
}

void BatchWriter::QueuePage(PageRecord page) {
  std::vector<PageRecord> one;
  one.push_back(std::move(page));
  queue(&Batch::pages, std::move(one), 1);
}
void BatchWriter::QueueLinks(std::vector<LinkRecord> links) { queue(&Batch::links, std::move(links), kLinkMultiple); }
void BatchWriter::QueueRedirectHops(std::vector<RedirectHopRecord> hops) {
  queue(&Batch::hops, std::move(hops), kHopMultiple);
}
void BatchWriter::QueueImages(std::vector<ImageRecord> images) {
  queue(&Batch::images, std::move(images), kImageMultiple);
}
void BatchWriter::QueueImageUpdates(std::vector<ImageUpdateRecord> updates) {
  queue(&Batch::imageUpdates, std::move(updates), kImageUpdateMultiple);
}
void BatchWriter::QueueHreflangs(std::vector<HreflangRecord> hreflangs) {
  queue(&Batch::hreflangs, std::move(hreflangs), kHreflangMultiple);
}
void BatchWriter::QueueStructuredData(std::vector<StructuredDataRecord> blocks) {
  queue(&Batch::schemas, std::move(blocks), kSchemaMultiple);
}

BatchWriter::WriteStatus BatchWriter::write(Database& db, const Batch& batch, Error& err) {
  Result<Database::Lease> conn = db.Acquire();
  if (!conn.ok()) {
    err = Wrap(conn.error(), "no connection");
    return db.IsClosed() ? WriteStatus::kGone : WriteStatus::kRefused;
  }
  Connection& c = **conn;
  // The code of the step that failed, read before the rollback replaces it.
  auto status = [&](const Error& e) {
    err = e;
    int rc = sqlite3_extended_errcode(c.raw());
    return isBusy(rc) ? WriteStatus::kBusy : WriteStatus::kRefused;
  };
  Transaction tx(c);
  if (Error e = tx.Begin(/*immediate=*/true)) return status(Wrap(e, "begin transaction failed"));
  if (Error e = writePages(c, batch.pages)) return status(e);
  if (Error e = writeLinks(c, batch.links)) return status(e);
  if (Error e = writeAll(c,
                         "INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code,"
                         " latency_ms, is_loop) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         batch.hops, [](Statement& s, const RedirectHopRecord& r) {
                           s.BindAll(r.InitialURL, r.HopNumber, r.SourceURL, r.TargetURL, r.StatusCode, r.LatencyMs,
                                     r.IsLoop);
                         }))
    return status(e);
  if (Error e = writeImages(c, batch.images)) return status(e);
  Result<bool> imageIds = HasImageIds(c);
  if (!imageIds.ok()) return status(imageIds.error());
  if (Error e = writeAll(c, ImageCheckUpdateSQL(*imageIds).data(),
                         batch.imageUpdates, [](Statement& s, const ImageUpdateRecord& r) {
                           s.BindAll(r.StatusCode, r.ContentType, r.SizeBytes, r.ImageURL);
                         }))
    return status(e);
  if (Error e = writeAll(c,
                         "INSERT INTO hreflang_tags (source_url, lang, target_url, is_valid_lang, is_self_ref,"
                         " is_reciprocal, target_status) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         batch.hreflangs, [](Statement& s, const HreflangRecord& r) {
                           s.BindAll(r.SourceURL, r.Lang, r.TargetURL, r.IsValidLang, r.IsSelfRef, r.IsReciprocal,
                                     r.TargetStatus);
                         }))
    return status(e);
  if (Error e = writeAll(c,
                         "INSERT INTO structured_data (page_url, schema_type, is_valid, error_msg, raw_json)"
                         " VALUES (?, ?, ?, ?, ?)",
                         batch.schemas, [](Statement& s, const StructuredDataRecord& r) {
                           s.BindAll(r.PageURL, r.SchemaType, r.IsValid, r.ErrorMsg, r.RawJSON);
                         }))
    return status(e);
  if (Error e = tx.Commit()) return status(Wrap(e, "commit failed"));
  return WriteStatus::kWritten;
}

void BatchWriter::Flush() {
  std::scoped_lock serial(flushMu);
  // After a refused write the records stay buffered: the run is stopping,
  // and writing them again would only fail again.
  if (Failure()) return;
  Batch batch;
  {
    std::scoped_lock lock(mu);
    if (buffers_.empty()) return;
    batch = std::exchange(buffers_, freshBatch());
  }
  Result<std::shared_ptr<Database>> db = GetDB();
  if (!db.ok()) return;  // No crawl database: the batch is dropped.
  const auto giveUp = std::chrono::steady_clock::now() + kBusyPatience;
  for (std::chrono::milliseconds wait = kFirstBusyWait;; wait = std::min(wait * 2, kMaxBusyWait)) {
    Error err;
    switch (write(**db, batch, err)) {
      case WriteStatus::kWritten:
        return;
      case WriteStatus::kGone:
        // The database was switched away from meanwhile: these rows belong
        // to a crawl that is no longer current.
        std::fprintf(stderr, "[BATCH WRITER ERROR] Begin transaction failed: %s\n", err.message().c_str());
        return;
      case WriteStatus::kRefused:
        restore(std::move(batch));
        fail(err);
        return;
      case WriteStatus::kBusy:
        if (std::chrono::steady_clock::now() + wait > giveUp) {
          std::fprintf(stderr, "[BATCH WRITER WARN] The database stayed busy; the batch waits for the next flush: %s\n",
                       err.message().c_str());
          restore(std::move(batch));
          return;
        }
        std::this_thread::sleep_for(wait);
        break;
    }
  }
}

void BatchWriter::restore(Batch batch) {
  std::scoped_lock lock(mu);
  auto putBack = [](auto& older, auto& newer) {
    older.insert(older.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
    newer = std::move(older);
  };
  putBack(batch.pages, buffers_.pages);
  putBack(batch.links, buffers_.links);
  putBack(batch.hops, buffers_.hops);
  putBack(batch.images, buffers_.images);
  putBack(batch.imageUpdates, buffers_.imageUpdates);
  putBack(batch.hreflangs, buffers_.hreflangs);
  putBack(batch.schemas, buffers_.schemas);
}

void BatchWriter::fail(const Error& err) {
  std::function<void(const Error&)> handler;
  {
    std::scoped_lock lock(failureMu);
    if (failure_) return;
    failure_ = err;
    handler = onFailure_;
  }
  std::fprintf(stderr, "[BATCH WRITER ERROR] Writing to the crawl database failed: %s\n", err.message().c_str());
  if (handler) handler(err);
}

Error BatchWriter::Failure() const {
  std::scoped_lock lock(failureMu);
  return failure_;
}

void BatchWriter::OnFailure(std::function<void(const Error&)> handler) {
  std::scoped_lock lock(failureMu);
  onFailure_ = std::move(handler);
}

void BatchWriter::run() {
  std::unique_lock lock(timerMu);
  while (!shutdown_) {
    if (shutdownCv_.wait_for(lock, flushInterval_, [&] { return shutdown_; })) break;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

void BatchWriter::Close() {
  {
    std::scoped_lock lock(timerMu);
    if (shutdown_) return;
    shutdown_ = true;
  }
  shutdownCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  Flush();
}

std::shared_ptr<BatchWriter> StartBatchWriter(int batchLimit, std::chrono::milliseconds flushInterval) {
  auto writer = std::make_shared<BatchWriter>(batchLimit, flushInterval);
  {
    std::scoped_lock lock(currentMu);
    currentWriter = writer;
  }
  SetFlushHook([] {
    if (std::shared_ptr<BatchWriter> w = CurrentBatchWriter()) w->Flush();
  });
  return writer;
}

std::shared_ptr<BatchWriter> CurrentBatchWriter() {
  std::scoped_lock lock(currentMu);
  return currentWriter;
}

}  // namespace brightwren::storage
