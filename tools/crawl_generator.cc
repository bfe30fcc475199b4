/*
 * Writes a synthetic crawl database of a web shop, with pages, links, redirect hops, images,
 * hreflang tags and structured data, from a seed and a page count. Generator::Run first plans
 * every page's status, then builds the internal link graph with depth, inlink counts and PageRank,
 * then writes each table in one transaction. Every random choice comes from an Rng made from the
 * seed, the page index and a purpose, so separate passes can redraw the same values for a page
 * without sharing state. GenerateCrawlDatabase prepares the file, runs the generator, then builds
 * the indexes a finished crawl has and switches the file to WAL.
 */
#include "tools/crawl_generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backend/storage/schema.h"
#include "backend/storage/sqlite.h"

namespace brightwren::storage {

namespace {

constexpr std::string_view kHost = "https://www.shop.example";
// 22 internal plus 6 external links, one nofollow and one iframe give the 30 outlinks written for
// each fetched 200 page.
constexpr int kInternalLinks = 22;  // of the 30 links of a fetched page
constexpr int kExternalLinks = 6;   // plus one nofollow and one iframe link
constexpr int64_t kMinPages = 10;   // the home page and the category pages

// A small deterministic generator (splitmix64), one per page and purpose, so
// that every pass sees the same choices for a page.
class Rng {
 public:
  // Adding 1 to the index keeps page 0's stream from depending on the seed and purpose alone.
  Rng(uint64_t seed, uint64_t index, uint64_t purpose)
      : state_(seed * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xD1B54A32D192ED03ull ^ purpose * 0x94D049BB133111EBull) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits scaled by two to the minus 53 give a value in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // For n of 0 or less it returns 0 without drawing, so the stream does not advance.
  int64_t below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
  // Both ends are included: between(-50, 50) has 101 possible values.
  int64_t between(int64_t lo, int64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(double p) { return uniform() < p; }

 private:
  uint64_t state_;
};

// Each purpose starts its own stream, so a draw added in one pass does not shift the values
// another pass sees for the same page.
enum Purpose : uint64_t { kStatus = 1, kLinks, kPage, kLinkText, kHops, kImages, kHreflang, kSchema, kExternal };

constexpr std::array<std::string_view, 64> kWords = {
    "red",     "blue",    "green",   "black",   "white",   "leather", "cotton",  "wool",    "linen",   "denim",
    "shoe",    "boot",    "sandal",  "jacket",  "coat",    "shirt",   "dress",   "skirt",   "scarf",   "hat",
    "bag",     "wallet",  "belt",    "watch",   "ring",    "lamp",    "chair",   "table",   "sofa",    "rug",
    "mug",     "kettle",  "pan",     "knife",   "garden",  "tent",    "bike",    "helmet",  "glove",   "sock",
    "organic", "classic", "modern",  "vintage", "slim",    "large",   "small",   "winter",  "summer",  "travel",
    "kids",    "women",   "men",     "sport",   "outdoor", "home",    "office",  "premium", "eco",     "handmade",
    "sale",    "new",     "gift",    "bundle",
};

// Indexes wrap at 64: word(70) is the same as word(6).
std::string_view word(uint64_t k) { return kWords[k % kWords.size()]; }

enum class Kind : uint8_t { kOk, kRedirect, kClientError, kServerError, kFailed, kBlocked };

struct PagePlan {
  int32_t status = 200;
  Kind kind = Kind::kOk;
  bool orphan = false;  // reached only through the sitemap
};

// Targets are stored flat: with offsets {0, 22, 23}, page 0 links to targets[0..21] and page 1 to
// targets[22] alone.
struct Graph {
  std::vector<uint32_t> offsets;  // page i's internal targets: targets[offsets[i], offsets[i + 1])
  std::vector<uint32_t> targets;
  std::vector<int32_t> inlinks, uniqueInlinks, depth;
  std::vector<double> pageRank;  // 0-100
};

class Generator {
 public:
  // Categories are n/2000 but at least 8 and at most n - 1: 10 pages give 8 categories, 100000
  // pages give 50. Only the first n/50 of the external pool become page rows.
  Generator(Connection& conn, const SyntheticCrawlOptions& options)
      : conn_(conn),
        options_(options),
        n_(options.pages),
        categories_(std::min<int64_t>(std::max<int64_t>(n_ / 2000, 8), n_ - 1)),
        externalPages_(n_ / 50),
        externalPool_(std::max<int64_t>(50, n_ / 5)) {}

  // plan must run before buildGraph and both before the writers, which read plans_ and g_. An
  // error returns before COMMIT.
  Result<SyntheticCrawlStats> Run() {
    plan();
    buildGraph();
    if (Error err = conn_.Exec("BEGIN")) return err;
    if (Error err = writePages()) return Wrap(err, "failed writing pages");
    if (Error err = writeLinks()) return Wrap(err, "failed writing links");
    if (Error err = writeRedirectHops()) return Wrap(err, "failed writing redirect hops");
    if (Error err = writeImages()) return Wrap(err, "failed writing images");
    if (Error err = writeHreflang()) return Wrap(err, "failed writing hreflang tags");
    if (Error err = writeStructuredData()) return Wrap(err, "failed writing structured data");
    if (Error err = conn_.Exec("COMMIT")) return err;
    return stats_;
  }

 private:
  // ---- Plans and URLs ------------------------------------------------------

  void plan() {
    // Thresholds are cumulative: u = 0.96 falls in [0.95, 0.975) and becomes a 404. Page 0 is
    // skipped here and set below.
    plans_.resize(n_);
    for (int64_t i = 1; i < n_; ++i) {
      Rng r(options_.seed, i, kStatus);
      double u = r.uniform();
      PagePlan& p = plans_[i];
      if (u < 0.90) {
        p = {200, Kind::kOk, false};
      } else if (u < 0.94) {
        p = {301, Kind::kRedirect, false};
      } else if (u < 0.95) {
        p = {302, Kind::kRedirect, false};
      } else if (u < 0.975) {
        p = {404, Kind::kClientError, false};
      } else if (u < 0.98) {
        p = {410, Kind::kClientError, false};
      } else if (u < 0.985) {
        p = {500, Kind::kServerError, false};
      } else if (u < 0.99) {
        p = {503, Kind::kServerError, false};
      } else if (u < 0.995) {
        p = {0, Kind::kFailed, false};
      } else {
        p = {0, Kind::kBlocked, false};
      }
      // Only product pages that answer 200 can be orphans, about 1 in 100 of them.
      if (i > categories_ && p.kind == Kind::kOk) p.orphan = r.chance(0.01);
    }
    // The home page and every category page always answer 200, so the fixed links of every fetched
    // page land on fetched pages.
    plans_[0] = {200, Kind::kOk, false};
    for (int64_t c = 1; c <= categories_ && c < n_; ++c) plans_[c] = {200, Kind::kOk, false};
  }

  bool ok(int64_t i) const { return plans_[i].kind == Kind::kOk; }

  std::string url(int64_t i) const {
    if (i == 0) return std::string(kHost) + "/";
    // A product path uses its index modulo the category count, for example with 8 categories page
    // 20 gets "/c/<word(28)>-5/<two words>-20". The two words are the first two kPage draws, which
    // writePages skips.
    if (i <= categories_) return fmt::format("{}/c/{}-{}/", kHost, word(i * 7), i);
    Rng r(options_.seed, i, kPage);
    return fmt::format("{}/c/{}-{}/{}-{}-{}", kHost, word((i % categories_) * 7), i % categories_ + 1,
                       word(r.next()), word(r.next()), i);
  }

  std::string externalURL(int64_t k) const {
    static constexpr std::string_view kPopular[] = {
        "https://twitter.com/shopexample",   "https://www.facebook.com/shopexample",
        "https://www.instagram.com/shopexample", "https://www.youtube.com/@shopexample",
        "https://www.linkedin.com/company/shopexample", "https://www.pinterest.com/shopexample",
    };
    // Negative indexes pick a fixed popular address: -1 gives the first and -6 the sixth.
    if (k < 0) return std::string(kPopular[(-k - 1) % std::size(kPopular)]);
    return fmt::format("{}://site-{}.example/{}/{}", k % 10 == 0 ? "http" : "https", k % 997, word(k), k);
  }

  // ---- The link graph ------------------------------------------------------

  // A target for a body link from `from`: nearby pages half the time, any
  // page otherwise, never a sitemap-only page.
  int64_t bodyTarget(Rng& r, int64_t from) const {
    // Half the draws stay within 50 indexes of the source. After eight misses on the source itself
    // or on orphans, the link goes home, which keeps orphans out of the link graph.
    for (int attempt = 0; attempt < 8; ++attempt) {
      int64_t t = r.chance(0.5) ? std::clamp<int64_t>(from + r.between(-50, 50), 1, n_ - 1) : r.between(1, n_ - 1);
      if (t != from && !plans_[t].orphan) return t;
    }
    return 0;
  }

  // Its own stream makes the target the same on every call, so the redirect_url in pages, the
  // graph edge and the last hop all agree.
  int64_t redirectTarget(int64_t from) const {
    Rng r(options_.seed, from, kHops);
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Index 0 is allowed, so a redirect may lead home; after eight misses it always does.
      int64_t t = std::clamp<int64_t>(from + r.between(-20, 20), 0, n_ - 1);
      if (ok(t) && !plans_[t].orphan) return t;
    }
    return 0;
  }

  void buildGraph() {
    g_.offsets.assign(n_ + 1, 0);
    for (int64_t i = 0; i < n_; ++i) {
      g_.offsets[i] = static_cast<uint32_t>(g_.targets.size());
      if (ok(i)) {
        Rng r(options_.seed, i, kLinks);
        g_.targets.push_back(0);  // the logo links home
        // Slots 1 to 4 are category links and slots 5 to 21 body links, 22 targets in all.
        // Redirects get one target and every other page none.
        for (int k = 0; k < 4; ++k) g_.targets.push_back(static_cast<uint32_t>(r.between(1, std::min(categories_, n_ - 1))));
        for (int k = 5; k < kInternalLinks; ++k) g_.targets.push_back(static_cast<uint32_t>(bodyTarget(r, i)));
      } else if (plans_[i].kind == Kind::kRedirect) {
        g_.targets.push_back(static_cast<uint32_t>(redirectTarget(i)));
      }
    }
    g_.offsets[n_] = static_cast<uint32_t>(g_.targets.size());

    g_.inlinks.assign(n_, 0);
    g_.uniqueInlinks.assign(n_, 0);
    std::vector<uint32_t> distinct;
    for (int64_t i = 0; i < n_; ++i) {
      // A page linking twice to one target adds 2 to its inlinks but 1 to its uniqueInlinks.
      distinct.assign(g_.targets.begin() + g_.offsets[i], g_.targets.begin() + g_.offsets[i + 1]);
      for (uint32_t t : distinct) ++g_.inlinks[t];
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      for (uint32_t t : distinct) ++g_.uniqueInlinks[t];
    }

    // Depth by breadth-first search from the start page; pages the links
    // never reach came from the sitemap at depth 1.
    g_.depth.assign(n_, -1);
    // Breadcrumb-first order gives each page the length of its shortest link path from home.
    std::deque<int64_t> queue = {0};
    g_.depth[0] = 0;
    while (!queue.empty()) {
      int64_t i = queue.front();
      queue.pop_front();
      for (uint32_t k = g_.offsets[i]; k < g_.offsets[i + 1]; ++k)
        if (g_.depth[g_.targets[k]] < 0) {
          g_.depth[g_.targets[k]] = g_.depth[i] + 1;
          queue.push_back(g_.targets[k]);
        }
    }
    // Unreached pages are orphans, pages no link targets, or errors only linked via unreached
    // pages.
    for (int32_t& d : g_.depth)
      if (d < 0) d = 1;

    // PageRank, twenty rounds with damping 0.85, scaled so the top page is 100.
    std::vector<double> rank(n_, 1.0 / static_cast<double>(n_)), next(n_);
    for (int round = 0; round < 20; ++round) {
      double dangling = 0;
      std::fill(next.begin(), next.end(), 0.0);
      for (int64_t i = 0; i < n_; ++i) {
        uint32_t out = g_.offsets[i + 1] - g_.offsets[i];
        // Pages without outlinks pass their rank to every page through the base term below, so the
        // total rank stays 1 in each round.
        if (out == 0) {
          dangling += rank[i];
          continue;
        }
        double share = rank[i] / out;
        for (uint32_t k = g_.offsets[i]; k < g_.offsets[i + 1]; ++k) next[g_.targets[k]] += share;
      }
      // With 1000 pages and dangling mass 0.1, each page gets (0.15 + 0.085) / 1000 = 0.000235
      // plus 0.85 of its incoming shares.
      double base = (0.15 + 0.85 * dangling) / static_cast<double>(n_);
      for (int64_t i = 0; i < n_; ++i) rank[i] = base + 0.85 * next[i];
    }
    double top = *std::max_element(rank.begin(), rank.end());
    g_.pageRank.resize(n_);
    // Three decimals of a percentage of the top rank: a ratio of 0.123456 becomes 12.346.
    for (int64_t i = 0; i < n_; ++i) g_.pageRank[i] = std::round(rank[i] / top * 100000.0) / 1000.0;
  }

  // ---- Rows ----------------------------------------------------------------

  Result<Statement> prepare(std::string_view sql) { return conn_.Prepare(sql); }

  // Reset after every run, including a failed one, so the same statement can be bound again for
  // the next row.
  template <typename... Args>
  Error insert(Statement& stmt, const Args&... args) {
    stmt.BindAll(args...);
    Error err = stmt.Run();
    stmt.Reset();
    return err;
  }

  std::string sentence(Rng& r, int words) {
    std::string out;
    for (int k = 0; k < words; ++k) {
      if (k) out += ' ';
      out += word(r.next());
    }
    return out;
  }

  // About 70% fast (40 to 499 ms), 20% at 500 to 999, 8% at 1000 to 1999 and 2% slow up to 9000.
  int64_t responseTime(Rng& r) {
    double u = r.uniform();
    if (u < 0.70) return r.between(40, 499);
    if (u < 0.90) return r.between(500, 999);
    if (u < 0.98) return r.between(1000, 1999);
    return r.between(2000, 9000);
  }

  // Four to eight images for a fetched 200 page, none otherwise; writeImages calls it again and
  // gets the same count.
  int imagesOn(int64_t i) const {
    if (!ok(i)) return 0;
    Rng r(options_.seed, i, kImages);
    return 3 + static_cast<int>(r.between(1, 5));
  }

  Error writePages() {
    Result<Statement> stmt = prepare(
        "INSERT INTO pages (url, title, status_code, response_time_ms, ttfb_ms, redirect_url, outlinks, h1, "
        "h1_count, h2, h2_count, word_count, text_ratio, body_hash, description, canonical, indexable, charset, "
        "depth, inlinks, unique_inlinks, pagerank, custom_extractions, images_count, in_sitemap, is_external) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt.ok()) return stmt.error();
    const bool graph = options_.graphMetrics;
    for (int64_t i = 0; i < n_; ++i) {
      // Skipping the two draws url(i) used keeps the values below apart from the URL words.
      Rng r(options_.seed, i, kPage);
      r.next();
      r.next();  // the two URL words
      const PagePlan& p = plans_[i];
      std::string title, description, h1, h2, canonical, redirect, bodyHash, custom = "{}";
      int64_t h1Count = 0, h2Count = 0, words = 0, outlinks = 0;
      double textRatio = 0;
      bool indexable = false;
      const std::string self = url(i);
      switch (p.kind) {
        case Kind::kOk: {
          double t = r.uniform();
          // About 3% empty titles, 6% shared titles, 8% short ones, 15% long ones, the rest
          // ordinary.
          if (t < 0.03) {
            title = "";
          } else if (t < 0.09) {
            // k comes from n/50 + 1 values, so several pages draw the same k and get identical
            // titles.
            int64_t k = r.below(n_ / 50 + 1);
            title = fmt::format("Shop {} {} online, range {} | Example Shop", word(k), word(k / 64 + 3), k);
          } else if (t < 0.17) {
            title = fmt::format("{} {}", word(r.next()), i);
          } else if (t < 0.32) {
            title = fmt::format("Buy {} - item {} | Example Shop - free delivery and returns", sentence(r, 3), i);
          } else {
            title = fmt::format("Buy {} - item {} | Example Shop", sentence(r, 2), i);
          }
          double d = r.uniform();
          if (d < 0.08) {
            description = "";
          } else if (d < 0.18) {
            description = fmt::format("{} {} {} {} {}", sentence(r, 12), i, sentence(r, 12), sentence(r, 6), i);
            // A 150-character text gets 11 dots and ends at 161, just over 160.
            if (description.size() <= 160) description += std::string(161 - description.size(), '.');
          } else {
            description = fmt::format("Discover {} at Example Shop, item {}.", sentence(r, 8), i);
          }
          double h = r.uniform();
          if (h < 0.05) {
            h1 = "";
          } else if (h < 0.09) {
            // As with titles, k from a small pool gives duplicate h1s; about 3% of the other pages
            // get two or three h1s.
            int64_t k = r.below(n_ / 100 + 1);
            h1 = fmt::format("Best {} deals {}", word(k), k);
            h1Count = 1;
          } else {
            h1 = fmt::format("{} {} {}", word(r.next()), word(r.next()), i);
            h1Count = r.chance(0.03) ? r.between(2, 3) : 1;
          }
          if (r.chance(0.8)) {
            h2 = fmt::format("About this {}", word(r.next()));
            h2Count = r.between(1, 5);
          }
          words = r.chance(0.1) ? r.between(20, 199) : r.between(200, 3000);
          textRatio = 0.05 + 0.4 * r.uniform();
          // About 2% of pages take their hash from a shared pool of n/100 + 1 keys, so those pages
          // get equal body hashes; the rest hash their own index.
          uint64_t hashOf = r.chance(0.02) ? 0x5eed0000ull + r.below(n_ / 100 + 1) : static_cast<uint64_t>(i);
          bodyHash = fmt::format("{:016x}", Rng(options_.seed, hashOf, kPage).next());
          double c = r.uniform();
          // Pages 1007 and 1008, 2007 and 2008 and so on, when both answer 200, canonicalise to
          // each other.
          bool loopA = i > categories_ && i % 1000 == 7 && i + 1 < n_ && ok(i + 1);
          bool loopB = i > categories_ && i % 1000 == 8 && ok(i - 1);
          if (loopA) {
            canonical = url(i + 1);
          } else if (loopB) {
            canonical = url(i - 1);
          } else if (c < 0.85) {
            canonical = self;
          } else if (c < 0.93) {
            canonical = "";
          } else {
            canonical = url(r.between(1, n_ - 1));
          }
          // A page pointing its canonical elsewhere is never indexable; about 3% of the others are
          // not either.
          indexable = (canonical.empty() || canonical == self) && !r.chance(0.03);
          if (r.chance(0.2)) custom = fmt::format(R"({{"sku":"SKU-{}"}})", i);
          outlinks = 30;
          break;
        }
        case Kind::kRedirect:
          redirect = url(redirectTarget(i));
          outlinks = 1;
          break;
        case Kind::kClientError:
          title = "404 Not Found";
          break;
        case Kind::kServerError:
          title = "Server Error";
          break;
        case Kind::kFailed:
          description = "request failed: connection reset by peer";
          break;
        case Kind::kBlocked:
          description = "Disallowed by robots.txt";
          break;
      }
      // Failed and blocked pages have status 0 and no response time.
      bool fetched = p.status != 0;
      int64_t rt = fetched ? responseTime(r) : 0;
      // Orphans are always in the sitemap, as the only way they were found; about 75% of other
      // pages are.
      bool inSitemap = p.orphan || r.chance(0.75);
      std::string charset = r.chance(0.01) ? "iso-8859-1" : "utf-8";
      // Without graph metrics, depth, inlinks and PageRank are written as 0 although the graph was
      // still built for the links.
      if (Error err = insert(*stmt, self, title, static_cast<int64_t>(p.status), rt, rt * 2 / 5, redirect, outlinks, h1,
                             h1Count, h2, h2Count, words, textRatio, bodyHash, description, canonical, indexable,
                             charset,
                             static_cast<int64_t>(graph ? g_.depth[i] : 0),
                             static_cast<int64_t>(graph ? g_.inlinks[i] : 0),
                             static_cast<int64_t>(graph ? g_.uniqueInlinks[i] : 0), graph ? g_.pageRank[i] : 0.0,
                             custom, static_cast<int64_t>(imagesOn(i)), inSitemap, false))
        return err;
      ++stats_.pages;
    }
    // External pages are written with depth 1, is_external set and empty content; about 90% answer
    // 200, 6% 404 and the rest fail with a timeout message.
    for (int64_t k = 0; k < externalPages_; ++k) {
      Rng r(options_.seed, k, kExternal);
      double u = r.uniform();
      int64_t status = u < 0.90 ? 200 : u < 0.96 ? 404 : 0;
      std::string title = status == 200 ? fmt::format("Partner {} {}", word(k), k) : "";
      if (Error err = insert(*stmt, externalURL(k), title, status, status ? r.between(100, 3000) : 0, int64_t{0},
                             std::string(), int64_t{0}, std::string(), int64_t{0}, std::string(), int64_t{0},
                             int64_t{0}, 0.0, std::string(), std::string(status ? "" : "request failed: timeout"),
                             std::string(), false, std::string(), int64_t{1}, int64_t{0}, int64_t{0}, 0.0,
                             std::string("{}"), int64_t{0}, false, true))
        return err;
      ++stats_.pages;
    }
    return {};
  }

  Error writeLinks() {
    Result<Statement> stmt = prepare("INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES (?, ?, ?, ?)");
    if (!stmt.ok()) return stmt.error();
    for (int64_t i = 0; i < n_; ++i) {
      const std::string source = url(i);
      Rng r(options_.seed, i, kLinkText);
      if (plans_[i].kind == Kind::kRedirect) {
        // A redirect's only link is its single graph target, with anchor text such as "Redirect
        // (301)".
        if (Error err = insert(*stmt, source, url(g_.targets[g_.offsets[i]]),
                               fmt::format("Redirect ({})", plans_[i].status), std::string("internal")))
          return err;
        ++stats_.links;
        continue;
      }
      if (!ok(i)) continue;
      for (uint32_t k = g_.offsets[i]; k < g_.offsets[i + 1]; ++k) {
        // The first target of a fetched page is always home, written with the anchor "Home".
        std::string anchor = k == g_.offsets[i] ? "Home" : fmt::format("{} {}", word(r.next()), word(r.next()));
        if (Error err = insert(*stmt, source, url(g_.targets[k]), anchor, std::string("internal"))) return err;
      }
      for (int k = 0; k < kExternalLinks; ++k) {
        // About 30% of external links go to one of the six popular addresses, the rest to the pool
        // of max(50, n/5) sites.
        int64_t target = r.chance(0.3) ? -1 - r.below(6) : r.below(externalPool_);
        if (Error err = insert(*stmt, source, externalURL(target), sentence(r, 2), std::string("external"))) return err;
      }
      if (Error err = insert(*stmt, source, externalURL(r.below(externalPool_)), std::string("Sponsored"),
                             std::string("nofollow")))
        return err;
      if (Error err = insert(*stmt, source, fmt::format("https://video.example/embed/{}", r.below(1000)),
                             std::string(""), std::string("iframe")))
        return err;
      // Each fetched 200 page writes 22 + 6 + 2 = 30 rows.
      stats_.links += kInternalLinks + kExternalLinks + 2;
    }
    return {};
  }

  Error writeRedirectHops() {
    Result<Statement> stmt = prepare(
        "INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms, "
        "is_loop) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!stmt.ok()) return stmt.error();
    for (int64_t i = 0; i < n_; ++i) {
      if (plans_[i].kind != Kind::kRedirect) continue;
      Rng r(options_.seed, i, kHops);
      // Skipping eight draws starts past the most redirectTarget can take from this stream.
      for (int k = 0; k < 8; ++k) r.next();  // the redirect target's draws
      const std::string start = url(i);
      double u = r.uniform();
      bool loop = u < 0.02;
      // About 2% loop in two hops back to the start; of the rest, most take one hop, some two and
      // a few three or four.
      int hops = loop ? 2 : u < 0.82 ? 1 : u < 0.94 ? 2 : static_cast<int>(r.between(3, 4));
      std::string from = start;
      for (int h = 1; h <= hops; ++h) {
        bool last = h == hops;
        // Intermediate hops go to made-up "/r/<page>-<hop>" URLs; only the last reaches the graph
        // target or, in a loop, the start.
        std::string to = last ? (loop ? start : url(g_.targets[g_.offsets[i]])) : fmt::format("{}/r/{}-{}", kHost, i, h);
        if (Error err = insert(*stmt, start, int64_t{h}, from, to, static_cast<int64_t>(plans_[i].status),
                               r.between(5, 200), loop && last))
          return err;
        // The loop flag is set only on the last hop of a loop.
        ++stats_.redirectHops;
        from = to;
      }
    }
    return {};
  }

  Error writeImages() {
    static constexpr std::string_view kSiteWide[] = {"logo.svg", "sprite.png", "icons/cart.svg", "icons/search.svg",
                                                     "badge.png"};
    Result<Statement> stmt = prepare(
        "INSERT INTO images (page_url, image_url, alt_text, status_code, content_type, size_bytes) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    if (!stmt.ok()) return stmt.error();
    for (int64_t i = 0; i < n_; ++i) {
      int count = imagesOn(i);
      if (count == 0) continue;
      Rng r(options_.seed, i, kImages);
      r.next();  // the count
      const std::string page = url(i);
      for (int k = 0; k < 3; ++k) {
        // Index i = 0 gives logo, sprite and cart; an odd page shifts the third pick by two, so
        // page 3 gets badge.png. The size depends on the name: "logo.svg" gives 3800 bytes.
        std::string_view file = kSiteWide[(i + k) % 3 + (k == 2 && i % 2 ? 2 : 0)];
        if (Error err = insert(*stmt, page, fmt::format("{}/static/{}", kHost, file), std::string("Example Shop"),
                               int64_t{200}, std::string(file.ends_with(".svg") ? "image/svg+xml" : "image/png"),
                               int64_t{3000 + static_cast<int64_t>(file.size()) * 100}))
          return err;
      }
      for (int k = 3; k < count; ++k) {
        // About 20% of images reuse the previous page's image URL, so one image appears on two
        // pages.
        int64_t owner = r.chance(0.2) && i > 0 ? i - 1 : i;
        std::string image = fmt::format("https://cdn.shop.example/img/{}-{}.jpg", owner, k);
        double a = r.uniform();
        bool nullAlt = a < 0.10;
        // About 10% NULL alt text, 1% blank alt text, 2% alt text 110 characters long and the rest
        // ordinary.
        std::string alt = a < 0.11 ? "  " : a < 0.13 ? std::string(110, 'x') : fmt::format("{} photo", sentence(r, 2));
        double s = r.uniform();
        int64_t status = s < 0.01 ? 404 : s < 0.015 ? 0 : 200;
        int64_t size = r.chance(0.1) ? r.between(102401, 900000) : r.between(2000, 102400);
        stmt->BindAll(page, image, alt, status, std::string("image/jpeg"), size);
        // The null case first binds the blank text with the other values, then this overrides that
        // parameter with NULL.
        if (nullAlt) stmt->BindNull(3);
        Error err = stmt->Run();
        stmt->Reset();
        if (err) return err;
      }
      stats_.images += count;
    }
    return {};
  }

  Error writeHreflang() {
    static constexpr std::string_view kLangs[] = {"en", "de", "fr"};
    Result<Statement> stmt = prepare(
        "INSERT INTO hreflang_tags (source_url, lang, target_url, is_valid_lang, is_self_ref, is_reciprocal, "
        "target_status) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!stmt.ok()) return stmt.error();
    // Groups are three consecutive product pages starting at each multiple of 30 whose three pages
    // all answer 200; each member tags all three, itself included, so a plain group writes 9 rows.
    for (int64_t first = categories_ + 1; first + 2 < n_; ++first) {
      if (first % 30 != 0 || !ok(first) || !ok(first + 1) || !ok(first + 2)) continue;
      Rng r(options_.seed, first, kHreflang);
      double u = r.uniform();
      // The four faults exclude each other and each hits about 2 or 3% of groups.
      bool noSelf = u < 0.03, badLang = u >= 0.03 && u < 0.05, oneWay = u >= 0.05 && u < 0.07,
           brokenTarget = u >= 0.07 && u < 0.09;
      for (int m = 0; m < 3; ++m) {
        const std::string source = url(first + m);
        for (int t = 0; t < 3; ++t) {
          bool self = m == t;
          // A group without a self tag writes 8 rows, since the first member skips its own.
          if (self && noSelf && m == 0) continue;
          bool valid = !(self && badLang && m == 0);
          // Only the second member's tag for the third is marked as not reciprocal.
          bool reciprocal = !(oneWay && m == 1 && t == 2);
          if (Error err = insert(*stmt, source, std::string(valid ? kLangs[t] : "english"), url(first + t), valid,
                                 self, reciprocal, int64_t{200}))
            return err;
          ++stats_.hreflangTags;
        }
        // The first member gets a tenth tag, to a URL that answers 404.
        if (brokenTarget && m == 0) {
          if (Error err = insert(*stmt, source, std::string("it"), fmt::format("{}/it/{}", kHost, first), true, false,
                                 false, int64_t{404}))
            return err;
          ++stats_.hreflangTags;
        }
      }
    }
    return {};
  }

  Error writeStructuredData() {
    Result<Statement> stmt = prepare(
        "INSERT INTO structured_data (page_url, schema_type, is_valid, error_msg, raw_json) VALUES (?, ?, ?, ?, ?)");
    if (!stmt.ok()) return stmt.error();
    for (int64_t i = 0; i < n_; ++i) {
      if (!ok(i)) continue;
      Rng r(options_.seed, i, kSchema);
      double u = r.uniform();
      // About 42% of fetched 200 pages get structured data: 1% invalid JSON, 1% without @type, and
      // the rest a Product block, about 35% of those also a BreadcrumbList.
      if (u >= 0.42) continue;
      const std::string page = url(i);
      auto block = [&](std::string type, bool valid, std::string error, std::string json) -> Error {
        ++stats_.structuredData;
        return insert(*stmt, page, type, valid, error, json);
      };
      Error err;
      if (u < 0.01) {
        err = block("Invalid JSON", false, "unexpected end of JSON input", R"({"@context":"https://schema.org","@type":)");
      } else if (u < 0.02) {
        err = block("Missing @type", false, "missing @type", R"({"@context":"https://schema.org","name":"x"})");
      } else {
        err = block("Product", true, "",
                    fmt::format(R"({{"@context":"https://schema.org","@type":"Product","name":"item {}","sku":"SKU-{}"}})", i, i));
        if (!err && r.chance(0.35))
          err = block("BreadcrumbList", true, "",
                      R"({"@context":"https://schema.org","@type":"BreadcrumbList","itemListElement":[]})");
      }
      if (err) return err;
    }
    return {};
  }

  Connection& conn_;
  const SyntheticCrawlOptions options_;
  const int64_t n_;
  const int64_t categories_;
  const int64_t externalPages_;
  const int64_t externalPool_;
  std::vector<PagePlan> plans_;
  Graph g_;
  SyntheticCrawlStats stats_;
};

}  // namespace

Result<SyntheticCrawlStats> GenerateCrawlDatabase(const std::string& path, const SyntheticCrawlOptions& options) {
  // The generator needs the home page, at least eight categories and a product page for a plan.
  if (options.pages < kMinPages) return Errorf("a synthetic crawl needs at least {} pages", kMinPages);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (!options.overwrite) return Errorf("refusing to replace existing file '{}'", path);
    // The WAL, shared-memory and journal files of an old database are removed with it so the new
    // file starts without them.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
  }
  Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(path), {});
  if (!conn.ok()) return Wrap(conn.error(), "failed opening '{}'", path);
  Connection& c = **conn;
  // A throw-away file while it is built: no journal, no syncs, a large cache
  // and both cores for the index sorts. Readers get the WAL file they expect.
  if (Error err = c.Exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -1000000;"
                         "PRAGMA temp_store = FILE; PRAGMA threads = 2;"))
    return err;
  if (Error err = c.Exec(kLinkIdTableScript)) return Wrap(err, "failed creating tables");
  // The generator runs on the same connection, so its writes use the settings above.
  Result<SyntheticCrawlStats> stats = Generator(c, options).Run();
  if (!stats.ok()) return stats.error();
  // The indexes a new file gets, then those a crawl builds when it ends.
  if (Error err = c.Exec(kLinkIdIndexScript)) return Wrap(err, "failed creating indexes");
  if (Error err = BuildDeferredIndexes(c)) return Wrap(err, "failed creating the deferred indexes");
  if (Error err = BuildDeferredPageIndexes(c)) return Wrap(err, "failed creating the sort and search indexes");
  // WAL is switched on only after all writes and indexes are done, as the file readers expect.
  if (Error err = c.Exec("PRAGMA journal_mode = WAL;")) return err;
  return stats;
}

}  // namespace brightwren::storage
