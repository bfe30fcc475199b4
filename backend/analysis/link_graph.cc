#include "backend/analysis/link_graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/analysis/hreflang.h"
#include "backend/storage/database.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/page_sets.h"
#include "backend/storage/schema.h"
#include "backend/storage/summaries.h"

namespace brightwren::analysis {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr double kDamping = 0.85;
constexpr int kIterations = 20;

// Links are read by up to kMaxReaders threads (the pool has four
// connections), one per kRowsPerReader rows of the links table.
constexpr int64_t kMaxReaders = 3;
constexpr int64_t kRowsPerReader = 250000;

// The node URLs and their dense indexes. The URL bytes live in one arena
// (at most 4 GiB), without the start URL's scheme and host where they begin
// with them; an open-addressing table of 16-byte slots (index, 32 bits of
// hash and whether the origin was cut, arena offset and length) finds them,
// so a million URLs of one site cost their paths plus about 36 bytes each.
class URLIndex {
 public:
  static constexpr size_t kMaxBatch = 64;

  explicit URLIndex(std::string_view rootURL) {
    if (size_t scheme = rootURL.find("://"); scheme != std::string_view::npos)
      origin_ = rootURL.substr(0, rootURL.find('/', scheme + 3));
  }

  // Appends url as the next dense index.
  Error Append(std::string_view url) {
    Key k = key(url);
    if (arena_.size() + k.text.size() > UINT32_MAX || ends_.size() + 1 >= LinkGraph::kNone)
      return Error("too many page URLs for the link graph");
    arena_.append(k.text);
    ends_.push_back(static_cast<uint32_t>(arena_.size()));
    tags_.push_back(k.tag);
    return {};
  }

  size_t size() const { return ends_.size(); }

  // Builds the table once every URL is appended. When a URL was appended
  // twice, the later index wins.
  void Build() {
    size_t capacity = 16;
    while (capacity < 2 * size()) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, Slot{});
    for (uint32_t i = 0; i < size(); ++i) {
      uint32_t begin = i == 0 ? 0 : ends_[i - 1];
      Slot entry{i, tags_[i], begin, ends_[i] - begin};
      std::string_view text = this->text(entry);
      for (size_t pos = hash(text) & mask_;; pos = (pos + 1) & mask_) {
        Slot& slot = slots_[pos];
        if (slot.index == LinkGraph::kNone || (slot.tag == entry.tag && this->text(slot) == text)) {
          slot = entry;
          break;
        }
      }
    }
    ends_ = {};  // The slots carry everything from here on.
    tags_ = {};
  }

  // The dense index of url, or kNone.
  uint32_t Find(std::string_view url) const {
    Key k = key(url);
    return findFrom(k, k.hash & mask_);
  }

  // Find for up to kMaxBatch URLs at once. The probes run in stages, so the
  // cache misses of all URLs on the slots and then on the arena overlap
  // instead of following one another.
  void FindBatch(const std::string_view* urls, size_t n, uint32_t* out) const {
    Key keys[kMaxBatch];
    size_t pos[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      keys[i] = key(urls[i]);
      pos[i] = keys[i].hash & mask_;
      __builtin_prefetch(&slots_[pos[i]]);
    }
    // Skip slots whose tag differs; stop at a candidate or an empty slot.
    for (size_t i = 0; i < n; ++i) {
      uint32_t t = keys[i].tag;
      while (slots_[pos[i]].index != LinkGraph::kNone && slots_[pos[i]].tag != t) pos[i] = (pos[i] + 1) & mask_;
      if (slots_[pos[i]].index != LinkGraph::kNone) __builtin_prefetch(arena_.data() + slots_[pos[i]].offset);
    }
    for (size_t i = 0; i < n; ++i) {
      const Slot& slot = slots_[pos[i]];
      if (slot.index == LinkGraph::kNone) {
        out[i] = LinkGraph::kNone;
      } else if (text(slot) == keys[i].text) {
        out[i] = slot.index;
      } else {
        out[i] = findFrom(keys[i], (pos[i] + 1) & mask_);
      }
    }
  }

 private:
  struct Slot {
    uint32_t index = LinkGraph::kNone;
    uint32_t tag = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  // A URL as the table keeps it: its text, less the origin when that was
  // cut, and its hash; the tag's lowest bit tells whether the origin was
  // cut, so a cut URL never matches an uncut one of the same text.
  struct Key {
    std::string_view text;
    size_t hash = 0;
    uint32_t tag = 0;
  };

  Key key(std::string_view url) const {
    bool cut = !origin_.empty() && url.size() > origin_.size() && url[origin_.size()] == '/' && url.starts_with(origin_);
    if (cut) url.remove_prefix(origin_.size());
    size_t h = hash(url);
    return {url, h, (static_cast<uint32_t>(h >> 32) & ~1u) | (cut ? 1u : 0u)};
  }

  static size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  std::string_view text(const Slot& slot) const { return std::string_view(arena_).substr(slot.offset, slot.length); }

  // Probes from slot `start` on for the key.
  uint32_t findFrom(const Key& k, size_t start) const {
    for (size_t pos = start;; pos = (pos + 1) & mask_) {
      const Slot& slot = slots_[pos];
      if (slot.index == LinkGraph::kNone) return LinkGraph::kNone;
      if (slot.tag == k.tag && text(slot) == k.text) return slot.index;
    }
  }

  std::string origin_;  // The start URL's scheme and host ("https://example.com"), or "".
  std::string arena_;
  std::vector<uint32_t> ends_;  // Until Build: the end of each URL in the arena.
  std::vector<uint32_t> tags_;  // Until Build: each URL's tag.
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The edges of one row range in arrival order: their targets in fixed-size
// chunks, and each run of consecutive edges of one source once. Only the
// targets take room per edge (4 bytes); a run costs 12 bytes, and a crawl
// stores a page's links together, so there are about as many runs as pages.
// A chunk is freed as soon as the CSR array has taken its targets.
class EdgeList {
 public:
  // count edges of source from edge number start on, all in one chunk.
  struct Run {
    uint32_t source;
    uint32_t start;
    uint32_t count;
  };
  // 512 KiB: freed chunks go back to the system, not to a size class.
  static constexpr size_t kChunkEdges = size_t{1} << 17;

  // Past 4 Gi edges the run starts wrap; buildAdjacency refuses such a
  // graph before it reads them.
  void Push(uint32_t source, uint32_t target) {
    size_t slot = size_ % kChunkEdges;
    if (slot == 0) chunks_.push_back(std::unique_ptr<uint32_t[]>(new uint32_t[kChunkEdges]));
    chunks_.back()[slot] = target;
    if (slot == 0 || runs_.back().source != source) runs_.push_back({source, static_cast<uint32_t>(size_), 0});
    ++runs_.back().count;
    ++size_;
  }

  size_t size() const { return size_; }
  const std::vector<Run>& runs() const { return runs_; }
  const uint32_t* edges(const Run& run) const { return &chunks_[run.start / kChunkEdges][run.start % kChunkEdges]; }

  // Notes that the CSR array took the run's targets; frees the run's chunk
  // once all of its targets are taken.
  void Taken(const Run& run) {
    size_t c = run.start / kChunkEdges;
    if (taken_.empty()) taken_.assign(chunks_.size(), 0);
    taken_[c] += run.count;
    if (taken_[c] == std::min(kChunkEdges, size_ - c * kChunkEdges)) chunks_[c].reset();
  }

 private:
  std::vector<std::unique_ptr<uint32_t[]>> chunks_;
  std::vector<Run> runs_;
  std::vector<size_t> taken_;  // Targets taken from each chunk.
  size_t size_ = 0;
};

// Shrinks a connection's page cache for the duration of a sequential scan
// and restores it after. A scan reads each page once, so a large cache only
// costs memory and the page faults of filling it.
class ScanCache {
 public:
  explicit ScanCache(storage::Connection& conn) : conn_(conn) {
    Result<int64_t> size = conn_.QueryInt("PRAGMA cache_size");
    if (!size.ok()) return;
    previous_ = *size;
    conn_.Exec(fmt::format("PRAGMA cache_size = {}", kScanCacheSize)).Ignore();
  }
  ~ScanCache() {
    if (previous_) conn_.Exec(fmt::format("PRAGMA cache_size = {}", *previous_)).Ignore();
  }
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

 private:
  static constexpr int64_t kScanCacheSize = -2048;  // KiB, as SQLite reads a negative size.
  storage::Connection& conn_;
  std::optional<int64_t> previous_;
};

Error readNodes(storage::Connection& conn, std::vector<int64_t>& ids, URLIndex& urls) {
  ScanCache cache(conn);
  Result<storage::Statement> stmt = conn.Prepare("SELECT id, url FROM pages WHERE status_code != 0");
  if (!stmt.ok()) return stmt.error();
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return {};
    ids.push_back(stmt->Int(0));
    if (Error err = urls.Append(stmt->TextView(1))) return err;
  }
}

// Link rows waiting for their targets to be looked up together.
class TargetBatch {
 public:
  TargetBatch(const URLIndex& urls, EdgeList& edges) : urls_(urls), edges_(edges) {}

  void Add(uint32_t source, std::string_view target) {
    sources_[n_] = source;
    ends_[n_] = text_.append(target).size();
    if (++n_ == URLIndex::kMaxBatch) Flush();
  }

  void Flush() {
    std::string_view views[URLIndex::kMaxBatch];
    for (size_t i = 0, begin = 0; i < n_; begin = ends_[i++])
      views[i] = std::string_view(text_).substr(begin, ends_[i] - begin);
    uint32_t targets[URLIndex::kMaxBatch];
    urls_.FindBatch(views, n_, targets);
    for (size_t i = 0; i < n_; ++i)
      if (targets[i] != LinkGraph::kNone && targets[i] != sources_[i]) edges_.Push(sources_[i], targets[i]);
    n_ = 0;
    text_.clear();
  }

 private:
  const URLIndex& urls_;
  EdgeList& edges_;
  std::string text_;  // The batch's target URLs, back to back.
  size_t ends_[URLIndex::kMaxBatch];
  uint32_t sources_[URLIndex::kMaxBatch];
  size_t n_ = 0;
};

// Reads the internal links whose row id lies in [first, last]. NOT INDEXED
// keeps SQLite on one sequential scan in row order: through the
// (link_type, target_url) index it would visit every row again at random.
Error readEdges(storage::Connection& conn, const URLIndex& urls, int64_t first, int64_t last, EdgeList& edges) {
  ScanCache cache(conn);
  Result<storage::Statement> stmt = conn.Prepare(
      "SELECT source_url, target_url FROM links NOT INDEXED WHERE rowid BETWEEN ? AND ? AND link_type = 'internal'");
  if (!stmt.ok()) return stmt.error();
  stmt->BindAll(first, last);
  TargetBatch batch(urls, edges);
  // A page's links are stored together, so the source repeats from row to
  // row; remember the last one instead of looking it up again.
  std::string lastSource;
  uint32_t lastSourceIndex = LinkGraph::kNone;
  bool haveSource = false;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    std::string_view source = stmt->TextView(0);
    if (!haveSource || source != lastSource) {
      haveSource = true;
      lastSource.assign(source);
      lastSourceIndex = urls.Find(source);
    }
    if (lastSourceIndex != LinkGraph::kNone) batch.Add(lastSourceIndex, stmt->TextView(1));
  }
  batch.Flush();
  return {};
}

// The node of every stored URL id (kNone for URLs that are no node), for a
// file that keeps links by URL id: one pass over its URLs instead of a
// lookup of two URLs per link.
Error readNodesByID(storage::Connection& conn, const URLIndex& urls, std::vector<uint32_t>& nodeOf) {
  ScanCache cache(conn);
  Result<int64_t> last = conn.QueryInt("SELECT COALESCE(MAX(id), 0) FROM urls");
  if (!last.ok()) return last.error();
  nodeOf.assign(static_cast<size_t>(std::max<int64_t>(*last, 0)) + 1, LinkGraph::kNone);
  Result<storage::Statement> stmt = conn.Prepare("SELECT id, url FROM urls");
  if (!stmt.ok()) return stmt.error();
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return {};
    int64_t id = stmt->Int(0);
    if (id >= 0 && static_cast<size_t>(id) < nodeOf.size()) nodeOf[id] = urls.Find(stmt->TextView(1));
  }
}

// readEdges for links by URL id (3 is the code of internal).
Error readEdgesByID(storage::Connection& conn, const std::vector<uint32_t>& nodeOf, int64_t first, int64_t last,
                    EdgeList& edges) {
  ScanCache cache(conn);
  Result<storage::Statement> stmt = conn.Prepare(
      "SELECT source_id, target_id FROM link_rows NOT INDEXED WHERE rowid BETWEEN ? AND ? AND link_type = 3");
  if (!stmt.ok()) return stmt.error();
  stmt->BindAll(first, last);
  auto node = [&](int64_t id) {
    return id >= 0 && static_cast<size_t>(id) < nodeOf.size() ? nodeOf[id] : LinkGraph::kNone;
  };
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return {};
    uint32_t source = node(stmt->Int(0)), target = node(stmt->Int(1));
    if (source != LinkGraph::kNone && target != LinkGraph::kNone && source != target) edges.Push(source, target);
  }
}

// Reads all internal links in `parts` consecutive row-id ranges, the first on
// conn and each other one on a connection and thread of its own. The parts
// stay in row order, so the result is the same for any number of parts.
Error readAllEdges(storage::Database& db, storage::Connection& conn, const URLIndex& urls, int readers,
                   std::vector<EdgeList>& parts) {
  Result<bool> ids = storage::HasLinkIds(conn);
  if (!ids.ok()) return ids.error();
  std::vector<uint32_t> nodeOf;
  if (*ids)
    if (Error err = readNodesByID(conn, urls, nodeOf)) return err;
  auto read = [&](storage::Connection& c, int64_t from, int64_t to, EdgeList& edges) {
    return *ids ? readEdgesByID(c, nodeOf, from, to, edges) : readEdges(c, urls, from, to, edges);
  };
  const std::string table(*ids ? storage::kLinkRowsTable : "links");
  Result<int64_t> first = conn.QueryInt("SELECT min(rowid) FROM " + table);
  if (!first.ok()) return first.error();
  Result<int64_t> last = conn.QueryInt("SELECT max(rowid) FROM " + table);
  if (!last.ok()) return last.error();
  int64_t rows = *last - *first + 1;
  if (readers <= 0) {
    int64_t cores = std::max(1u, std::thread::hardware_concurrency());
    readers = static_cast<int>(std::clamp<int64_t>(rows / kRowsPerReader, 1, std::min(cores, kMaxReaders)));
  }
  parts.resize(readers);
  std::vector<Error> errors(readers);
  auto range = [&](int p) {
    return std::pair<int64_t, int64_t>(*first + rows * p / readers, *first + rows * (p + 1) / readers - 1);
  };
  std::vector<std::thread> threads;
  for (int p = 1; p < readers; ++p) {
    threads.emplace_back([&, p] {
      Result<storage::Database::Lease> own = db.Acquire();
      if (!own.ok()) {
        errors[p] = own.error();
        return;
      }
      auto [from, to] = range(p);
      errors[p] = read(**own, from, to, parts[p]);
    });
  }
  auto [from, to] = range(0);
  errors[0] = read(conn, from, to, parts[0]);
  for (std::thread& t : threads) t.join();
  for (const Error& err : errors)
    if (err) return err;
  return {};
}

// Sorts the edges by source into one CSR array, keeping the link-row order
// within each source. The runs are put in source order first (a counting
// sort of their numbers), then the array is filled front to back: a crawl
// stores pages and their links in nearly the same order, so the array's
// memory is touched about as fast as the chunks behind it are freed, and
// the peak stays near one copy of the targets.
Error buildAdjacency(std::vector<EdgeList>& parts, LinkGraph& graph) {
  size_t n = graph.nodeCount(), edges = 0, runs = 0;
  for (const EdgeList& part : parts) {
    edges += part.size();
    runs += part.runs().size();
  }
  if (edges >= LinkGraph::kNone) return Error("too many internal links for the link graph");
  graph.offsets.assign(n + 1, 0);
  std::vector<uint32_t> firstRun(n + 1, 0);  // By source: where its runs begin in `order`.
  for (const EdgeList& part : parts)
    for (const EdgeList::Run& run : part.runs()) {
      graph.offsets[run.source + 1] += run.count;
      ++firstRun[run.source + 1];
    }
  for (size_t i = 0; i < n; ++i) {
    graph.offsets[i + 1] += graph.offsets[i];
    firstRun[i + 1] += firstRun[i];
  }
  // Every run as (part, number in its part), by source and then row order.
  struct RunRef {
    uint32_t part;
    uint32_t index;
  };
  std::vector<RunRef> order(runs);
  for (uint32_t p = 0; p < parts.size(); ++p) {
    const std::vector<EdgeList::Run>& list = parts[p].runs();
    for (uint32_t i = 0; i < list.size(); ++i) order[firstRun[list[i].source]++] = {p, i};
  }
  firstRun = {};
  graph.targets.reserve(edges);
  for (const RunRef& ref : order) {
    EdgeList& part = parts[ref.part];
    const EdgeList::Run& run = part.runs()[ref.index];
    const uint32_t* begin = part.edges(run);
    graph.targets.insert(graph.targets.end(), begin, begin + run.count);
    part.Taken(run);
  }
  parts.clear();
  return {};
}

std::vector<int32_t> breadthFirstDepths(const LinkGraph& graph) {
  std::vector<int32_t> depth(graph.nodeCount(), -1);
  if (graph.root == LinkGraph::kNone) return depth;
  std::vector<uint32_t> queue;
  queue.reserve(graph.nodeCount());
  depth[graph.root] = 0;
  queue.push_back(graph.root);
  for (size_t head = 0; head < queue.size(); ++head) {
    uint32_t u = queue[head];
    for (uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
      uint32_t v = graph.targets[e];
      if (depth[v] != -1) continue;
      depth[v] = depth[u] + 1;
      queue.push_back(v);
    }
  }
  return depth;
}

// Exactly kIterations rounds, no convergence test. The rank of pages without
// outlinks (the dangling mass) is spread evenly over all pages; a target
// listed twice by one source receives two shares.
std::vector<double> pageRank(const LinkGraph& graph) {
  size_t n = graph.nodeCount();
  double count = static_cast<double>(n);
  std::vector<double> rank(n, 1.0 / count), next(n);
  for (int iter = 0; iter < kIterations; ++iter) {
    double dangling = 0;
    for (size_t u = 0; u < n; ++u)
      if (graph.offsets[u] == graph.offsets[u + 1]) dangling += rank[u];
    double start = (1.0 - kDamping) / count + kDamping * dangling / count;
    std::fill(next.begin(), next.end(), start);
    for (size_t u = 0; u < n; ++u) {
      uint32_t begin = graph.offsets[u], end = graph.offsets[u + 1];
      if (begin == end) continue;
      double share = kDamping * rank[u] / static_cast<double>(end - begin);
      for (uint32_t e = begin; e < end; ++e) next[graph.targets[e]] += share;
    }
    rank.swap(next);
  }
  return rank;
}

}  // namespace

Result<LinkGraph> LoadLinkGraph(storage::Database& db, std::string_view rootURL, int readers,
                                AnalysisStats* stats) {
  AnalysisStats ignored;
  AnalysisStats& t = stats ? *stats : ignored;
  Result<storage::Database::Lease> conn = db.Acquire();
  if (!conn.ok()) return conn.error();
  LinkGraph graph;
  auto urls = std::make_unique<URLIndex>(rootURL);

  Clock::time_point start = Clock::now();
  if (Error err = readNodes(**conn, graph.ids, *urls)) return err;
  urls->Build();
  graph.root = urls->Find(rootURL);
  t.readPages = secondsSince(start);

  start = Clock::now();
  std::vector<EdgeList> parts;
  if (!graph.ids.empty()) {
    if (Error err = readAllEdges(db, **conn, *urls, readers, parts)) return err;
  }
  urls.reset();  // Its URLs are no longer needed: room for the CSR array.
  if (Error err = buildAdjacency(parts, graph)) return err;
  t.readLinks = secondsSince(start);
  t.nodes = graph.nodeCount();
  t.edges = graph.edgeCount();
  return graph;
}

GraphMetrics ComputeGraphMetrics(const LinkGraph& graph, bool computePageRank) {
  size_t n = graph.nodeCount();
  GraphMetrics m;
  m.inlinks.assign(n, 0);
  m.uniqueInlinks.assign(n, 0);
  // lastSource[v] is the last source seen linking to v; sources are visited
  // in order, so a repeated source is always the most recent one.
  {
    std::vector<uint32_t> lastSource(n, LinkGraph::kNone);
    for (uint32_t u = 0; u < n; ++u) {
      for (uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
        uint32_t v = graph.targets[e];
        ++m.inlinks[v];
        if (lastSource[v] != u) {
          lastSource[v] = u;
          ++m.uniqueInlinks[v];
        }
      }
    }
  }  // Freed before the depths and ranks take their room.
  m.depth = breadthFirstDepths(graph);

  m.score.assign(n, 0.0);
  if (!computePageRank || n == 0) return m;
  m.rank = pageRank(graph);
  double maxRank = *std::max_element(m.rank.begin(), m.rank.end());
  if (maxRank <= 0) return m;
  double scale = std::log(1.0 + maxRank);
  // std::round rounds halves away from zero.
  for (size_t i = 0; i < n; ++i) m.score[i] = std::round(1000.0 * std::log(1.0 + m.rank[i]) / scale) / 10.0;
  return m;
}

Error WriteGraphMetrics(storage::Database& db, const LinkGraph& graph, const GraphMetrics& metrics) {
  Result<storage::Database::Lease> lease = db.Acquire();
  if (!lease.ok()) return lease.error();
  storage::Connection& conn = **lease;
  storage::Transaction tx(conn);
  // Errors go back unchanged, as those of the reads do.
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  {
    Result<storage::Statement> stmt =
        conn.Prepare("UPDATE pages SET depth = ?, inlinks = ?, unique_inlinks = ?, pagerank = ? WHERE id = ?");
    if (!stmt.ok()) return stmt.error();
    for (size_t i = 0; i < graph.nodeCount(); ++i) {
      // A row that fails is left as it was; the others are still written.
      stmt->BindAll(static_cast<int64_t>(metrics.depth[i]), static_cast<int64_t>(metrics.inlinks[i]),
                    static_cast<int64_t>(metrics.uniqueInlinks[i]), metrics.score[i], graph.ids[i])
          .Run()
          .Ignore();
      stmt->Reset();
    }
  }  // The statement is reset before the commit.
  return tx.Commit();
}

Error RunPostCrawlAnalysis(const std::string& rootURL, bool computePageRank, AnalysisStats* stats) {
  Result<std::shared_ptr<storage::Database>> db = storage::GetDB();
  if (!db.ok()) return {};  // No crawl database: nothing to analyse.
  AnalysisStats ignored;
  AnalysisStats& t = stats ? *stats : ignored;
  {
    Result<LinkGraph> graph = LoadLinkGraph(**db, rootURL, 0, &t);
    if (!graph.ok()) return graph.error();
    if (graph->nodeCount() == 0) return {};
    Clock::time_point start = Clock::now();
    GraphMetrics metrics = ComputeGraphMetrics(*graph, computePageRank);
    t.compute = secondsSince(start);
    start = Clock::now();
    if (Error err = WriteGraphMetrics(**db, *graph, metrics)) return err;
    t.writePages = secondsSince(start);
  }  // The graph is freed before the follow-up steps.

  Clock::time_point start = Clock::now();
  if (Error err = ValidateHreflangTags(db->get())) return err;
  t.hreflang = secondsSince(start);
  start = Clock::now();
  if (Error err = storage::MaterializeResourceSummaries(db->get())) return err;
  t.summaries = secondsSince(start);
  // After every write of the analysis to the tables the sets read.
  start = Clock::now();
  if (Error err = storage::WritePageSets(db->get())) return err;
  if (Error err = storage::WriteViewCounts(db->get())) return err;
  t.pageSets = secondsSince(start);
  // The exact counts, kept in the file: the issue sidebar reads them at once.
  start = Clock::now();
  storage::ExecuteIssueCounts(db->get()).error().Ignore();
  t.counts = secondsSince(start);
  return {};
}

}  // namespace brightwren::analysis
