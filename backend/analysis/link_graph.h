#pragma once

// The post-crawl link-graph analysis: the crawled site as a directed graph of
// internal links, and the metrics written back to every page with a
// response: click depth from the start URL, inlinks, unique inlinks and a
// PageRank score from 0 to 100.
//
// The graph lives in compact arrays for one run: pages get dense indexes
// 0..N-1 in row order, and the adjacency is one CSR array (the targets of
// node u are targets[offsets[u] .. offsets[u+1])). Memory and time are linear
// in pages plus links.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/storage/database.h"

namespace brightwren::analysis {

// The internal-link graph of one crawl. Nodes are the pages with a response
// (status_code != 0); an edge is a `links` row of type "internal" between
// two different nodes, duplicates kept, in link-row order per source.
struct LinkGraph {
  static constexpr uint32_t kNone = UINT32_MAX;

  std::vector<int64_t> ids;        // Dense index -> pages.id.
  std::vector<uint32_t> offsets;   // N+1 entries into targets.
  std::vector<uint32_t> targets;   // Every edge's target, grouped by source.
  uint32_t root = kNone;           // The dense index of the root URL, if it is a node.

  size_t nodeCount() const { return ids.size(); }
  size_t edgeCount() const { return targets.size(); }
};

// What the analysis writes for each node, by dense index.
struct GraphMetrics {
  std::vector<int32_t> depth;          // Breadth-first distance from the root, or -1.
  std::vector<uint32_t> inlinks;       // Edges into the node.
  std::vector<uint32_t> uniqueInlinks; // Distinct sources of those edges.
  std::vector<double> rank;            // PageRank probabilities (sum about 1); empty when not computed.
  std::vector<double> score;           // 0.0-100.0, one decimal; 0 when not computed.
};

// The size of one run's graph and where its time went, in seconds.
struct AnalysisStats {
  size_t nodes = 0;
  size_t edges = 0;
  double readPages = 0;
  double readLinks = 0;
  double compute = 0;
  double writePages = 0;
  double hreflang = 0;
  double summaries = 0;
  double pageSets = 0;
  double counts = 0;
};

// Reads the nodes and the internal links of db into a graph; rootURL is
// compared byte for byte with the stored URLs. The links are read in
// `readers` row ranges on as many connections and threads (0: one per
// quarter million rows, at most three and no more than the cores); the graph
// does not depend on it.
Result<LinkGraph> LoadLinkGraph(storage::Database& db, std::string_view rootURL, int readers = 0,
                                AnalysisStats* stats = nullptr);

// Depth, inlink counts and, when computePageRank is set, PageRank with
// damping 0.85 over exactly 20 iterations (the rank of pages without
// outlinks spread evenly over all pages) and its 0-100 score.
GraphMetrics ComputeGraphMetrics(const LinkGraph& graph, bool computePageRank);

// Writes depth, inlinks, unique_inlinks and pagerank of every node's `pages`
// row with one statement in one transaction. A row that fails is skipped;
// when the transaction cannot begin or commit, nothing is written.
Error WriteGraphMetrics(storage::Database& db, const LinkGraph& graph, const GraphMetrics& metrics);

// The whole post-crawl analysis on the current database: load, compute
// (PageRank only when computePageRank is set), write, then validate
// hreflang, rebuild the resource summaries, store the page sets (see
// WritePageSets) and keep the exact issue counts
// in the file (a failure there is not reported). rootURL is the crawl's
// normalised start URL. With no database open, or no page with a response,
// it does nothing and succeeds. Errors come back unchanged; a failed read or
// write leaves the stored metrics as they were and skips the later steps.
// Runs on the caller's thread without holding the database lock; call it
// once the crawl's writers have finished.
Error RunPostCrawlAnalysis(const std::string& rootURL, bool computePageRank, AnalysisStats* stats = nullptr);

}  // namespace brightwren::analysis
