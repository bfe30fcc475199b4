/*
 * Fills a results database for tests with a fixed crawl: pages built from a healthy baseline plus
 * one small change each, and link, redirect, image, structured-data and hreflang rows written as
 * SQL text. OpenResultsFixture switches storage to the given path and writes everything inside one
 * transaction on one leased connection. pages() rebuilds the same list on every call.
 * InternalPaths and Internal2xxPaths derive their expected path lists from it, and Without removes
 * the paths a check should not report. Many pages sit just on either side of a numeric or length
 * boundary so that tests can probe both edges.
 */
#include "tests/support/results_fixture.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "backend/storage/database.h"
#include "backend/storage/records.h"

namespace brightwren::testing {

namespace {

// Pairs a record for the INSERT with the column overrides that insertPages applies right after it.
struct FixturePage {
  storage::PageRecord record;
  // Columns stored as an SQL literal instead of the record's value
  // ("NULL", or "''" where the record cannot tell empty from absent).
  std::vector<std::pair<std::string, std::string>> literals;
};

// Every derived text embeds the path, so title, H1, description and body hash differ from page to
// page and the baseline forms no duplicates. Canonical points at the page itself, and the page is
// indexable and a 200.
FixturePage healthy(std::string_view path) {
  storage::PageRecord p;
  p.URL = URL(path);
  p.Title = "Fixture page with a fine title: " + std::string(path);
  p.StatusCode = 200;
  p.ResponseTimeMs = 200;
  p.TTFBMs = 50;
  p.Outlinks = 3;
  p.H1 = "Heading of " + std::string(path);
  p.H1Count = 1;
  p.H2 = "Details";
  p.H2Count = 1;
  p.WordCount = 500;
  p.TextRatio = 0.25;
  p.BodyHash = "hash" + std::string(path);
  p.Description = "Description of " + std::string(path) + " that is long enough to be fine.";
  p.Canonical = p.URL;
  p.Indexable = true;
  p.Charset = "utf-8";
  p.Depth = 1;
  p.Inlinks = 2;
  p.UniqueInlinks = 2;
  p.PageRank = 10;
  return {p, {}};
}

using Change = std::function<void(FixturePage&)>;

// Without a change the page is the baseline unchanged; with one, the change edits a copy before it
// is returned.
FixturePage page(std::string_view path, const Change& change = nullptr) {
  FixturePage p = healthy(path);
  if (change) change(p);
  return p;
}

// A page without a usable response: no links out, not indexable.
Change status(int64_t code, Change more = nullptr) {
  // The three fields are set before more runs, so more can still override any of them.
  return [code, more](FixturePage& p) {
    p.record.StatusCode = code;
    p.record.Indexable = false;
    p.record.Outlinks = 0;
    if (more) more(p);
  };
}

Change nulls(std::vector<std::string> columns) {
  // Only records overrides: insertPages first binds the record's own values and then replaces them
  // with NULL.
  return [columns](FixturePage& p) {
    for (const std::string& c : columns) p.literals.emplace_back(c, "NULL");
  };
}

// Starts from a default record rather than healthy(). Only URL, status and the external flag are
// set, and four text columns are forced to NULL.
FixturePage external(std::string url, int64_t code) {
  FixturePage p;
  p.record.URL = std::move(url);
  p.record.StatusCode = code;
  p.record.IsExternal = true;
  nulls({"title", "h1", "description", "canonical"})(p);
  return p;
}

// The order here is both the insert order and the order of the path lists. titleA and titleB are
// captured by reference in closures that page() runs before this function returns, so the
// references never outlive the strings.
std::vector<FixturePage> pages() {
  const std::string titleA = "Shared title A of the duplicates";
  const std::string titleB = "Shared title B of the duplicates";
  // Titles of 29, 30, 60 and 61 characters bracket the length limits from both sides. Title,
  // description, H1 and H2 each have separate empty and NULL variants, because a record field
  // cannot express NULL.
  return {
      page("/", [](FixturePage& p) {
        p.record.Depth = 0;
        p.record.Inlinks = 0;  // the start URL is never an orphan
        p.record.PageRank = 80;
        p.record.InSitemap = true;
      }),
      page("/ok", [](FixturePage& p) {  // on the good side of every boundary
        // Each value is paired with a neighbour just past it: /thin has 199 words, /slow-500 has
        // 500 ms, /deep has depth 4, /desc-161 has a 161-character description, and /top-rank has
        // PageRank 50.5 against this 50.0.
        p.record.WordCount = 200;
        p.record.ResponseTimeMs = 499;
        p.record.PageRank = 50.0;
        p.record.Depth = 3;
        p.record.Description = std::string(160, 'd');
      }),
      page("/title-empty", [](FixturePage& p) { p.record.Title = ""; }),
      page("/title-null", nulls({"title"})),
      page("/title-61", [](FixturePage& p) { p.record.Title = std::string(61, 't'); }),
      page("/title-60", [](FixturePage& p) { p.record.Title = std::string(60, 't'); }),
      page("/title-29", [](FixturePage& p) { p.record.Title = std::string(29, 't'); }),
      page("/title-30", [](FixturePage& p) { p.record.Title = std::string(30, 't'); }),
      page("/dup-title-a1", [&](FixturePage& p) { p.record.Title = titleA; }),
      page("/dup-title-a2", [&](FixturePage& p) { p.record.Title = titleA; }),
      page("/dup-title-a3", [&](FixturePage& p) { p.record.Title = titleA; }),
      page("/dup-title-b1", [&](FixturePage& p) { p.record.Title = titleB; }),
      page("/dup-title-b2", [&](FixturePage& p) { p.record.Title = titleB; }),
      page("/desc-empty", [](FixturePage& p) { p.record.Description = ""; }),
      page("/desc-null", nulls({"description"})),
      page("/desc-161", [](FixturePage& p) { p.record.Description = std::string(161, 'd'); }),
      page("/h1-empty", [](FixturePage& p) {
        // An empty H1 also gets count 0, matching a page with no heading at all.
        p.record.H1 = "";
        p.record.H1Count = 0;
      }),
      page("/h1-null", nulls({"h1"})),
      page("/h1-two", [](FixturePage& p) { p.record.H1Count = 2; }),
      page("/dup-h1-1", [](FixturePage& p) { p.record.H1 = "Shared heading"; }),
      page("/dup-h1-2", [](FixturePage& p) { p.record.H1 = "Shared heading"; }),
      page("/h2-empty", [](FixturePage& p) {
        p.record.H2 = "";
        p.record.BodyHash = "";  // empty hashes are never duplicates of each other
      }),
      page("/h2-null", nulls({"h2"})),
      page("/dup-body-1", [](FixturePage& p) { p.record.BodyHash = "cafebabe"; }),
      page("/dup-body-2", [](FixturePage& p) { p.record.BodyHash = "cafebabe"; }),
      page("/thin", [](FixturePage& p) {
        // One word below /ok's 200. The hash is emptied as well, so the page joins no
        // duplicate-body group.
        p.record.WordCount = 199;
        p.record.BodyHash = "";
      }),
      page("/canonicalized", [](FixturePage& p) {
        // Not indexable, with a canonical that points at a healthy 200 page.
        p.record.Canonical = URL("/ok");
        p.record.Indexable = false;
      }),
      page("/noindex", [](FixturePage& p) {
        p.record.Indexable = false;
        p.record.InSitemap = true;
      }),
      page("/noindex-null-canon", [](FixturePage& p) {
        // Not indexable and without a canonical at all: the column is NULL rather than the page's
        // own URL.
        p.record.Indexable = false;
        p.literals.emplace_back("canonical", "NULL");
      }),
      page("/canon-loop-a", [](FixturePage& p) {
        // This page and /canon-loop-b name each other as canonical, forming a two-page loop.
        p.record.Canonical = URL("/canon-loop-b");
        p.record.Indexable = false;
      }),
      page("/canon-loop-b", [](FixturePage& p) {
        p.record.Canonical = URL("/canon-loop-a");
        p.record.Indexable = false;
      }),
      page("/canon-to-301", [](FixturePage& p) {
        // This page and the next two point their canonical at a 301, a 404 and a failed fetch with
        // status 0, all of which are defined later in this list.
        p.record.Canonical = URL("/moved-301");
        p.record.Indexable = false;
      }),
      page("/canon-to-404", [](FixturePage& p) {
        p.record.Canonical = URL("/gone-404");
        p.record.Indexable = false;
      }),
      page("/canon-to-failed", [](FixturePage& p) {
        p.record.Canonical = URL("/failed");
        p.record.Indexable = false;
      }),
      // Redirects share the duplicate title, heading and hash: only 2xx pages
      // take part in duplicates.
      page("/moved-301", status(301, [&](FixturePage& p) {
             // Besides pointing at /ok, the redirect is listed in the sitemap, like /noindex and
             // /blocked: a URL in the sitemap that does not answer 200 with an indexable page.
             p.record.RedirectURL = URL("/ok");
             p.record.Title = titleA;
             p.record.H1 = "Shared heading";
             p.record.BodyHash = "cafebabe";
             p.record.InSitemap = true;
           })),
      page("/moved-302", status(302)),
      page("/chain-start", status(301)),
      page("/loop-start", status(301)),
      page("/gone-404", status(404)),
      page("/error-500", status(500, [](FixturePage& p) { p.record.ResponseTimeMs = 2000; })),
      page("/failed", status(0, [](FixturePage& p) {
             // A failed fetch is stored as status 0 with its error text in Description, zero
             // response time and no inlinks.
             p.record.Description = "connection refused";
             p.record.ResponseTimeMs = 0;
             p.record.Inlinks = 0;
           })),
      page("/blocked", status(0, [](FixturePage& p) {
             // Shaped like /failed, but the Description carries the robots.txt refusal and the URL
             // is listed in the sitemap.
             p.record.Description = "Disallowed by robots.txt";
             p.record.ResponseTimeMs = 0;
             p.record.Inlinks = 0;
             p.record.InSitemap = true;
           })),
      page("/orphan", [](FixturePage& p) {
        // Zero inlinks and zero unique inlinks while listed in the sitemap, unlike /, whose zero
        // inlinks come from being the start URL.
        p.record.Inlinks = 0;
        p.record.UniqueInlinks = 0;
        p.record.InSitemap = true;
      }),
      page("/deep", [](FixturePage& p) { p.record.Depth = 4; }),
      page("/no-outlinks", [](FixturePage& p) { p.record.Outlinks = 0; }),
      page("/top-rank", [](FixturePage& p) { p.record.PageRank = 50.5; }),
      page("/slow-500", [](FixturePage& p) { p.record.ResponseTimeMs = 500; }),
      page("/slow-1000", [](FixturePage& p) { p.record.ResponseTimeMs = 1000; }),
      page("/slow-1999", [](FixturePage& p) { p.record.ResponseTimeMs = 1999; }),
      page("/extracted", [](FixturePage& p) { p.record.CustomExtractions = {{"price", "10"}}; }),
      page("/extract-null", nulls({"custom_extractions"})),
      page("/extract-empty", [](FixturePage& p) { p.literals.emplace_back("custom_extractions", "''"); }),
      page("/schema-ok"),
      page("/schema-bad-json"),
      page("/schema-no-type"),
      page("/hl-en"),
      page("/hl-de"),
      page("/hl-no-self"),
      page("/hl-bad-lang"),
      page("/hl-broken"),
      page("/hl-dead-target"),
      page("/hl-blocked-target"),
      page("/quote", [](FixturePage& p) { p.record.Title = "Bob's \"quoted\" page; -- not a comment"; }),
      page("/in-sitemap", [](FixturePage& p) { p.record.InSitemap = true; }),
      external("https://ext.test/ok", 200),
      external("https://ext.test/broken", 404),
      external("https://ext.test/down", 0),
  };
}

// Has one placeholder per column, bound by position through BindAll in this same order. Adding a
// column means changing the column list, the placeholders and the BindAll call together.
constexpr std::string_view kInsertPage =
    "INSERT INTO pages (url, title, status_code, response_time_ms, ttfb_ms, redirect_url, outlinks, h1, "
    "h1_count, h2, h2_count, word_count, text_ratio, body_hash, description, canonical, indexable, charset, "
    "depth, inlinks, unique_inlinks, pagerank, custom_extractions, images_count, in_sitemap, is_external) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The rows of the other tables, as SQL.
constexpr std::string_view kOtherRows = R"sql(
INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES
  ('https://s.test/', 'https://s.test/ok', 'OK', 'internal'),
  ('https://s.test/moved-301', 'https://s.test/ok', 'Redirect (301)', 'internal'),
  ('https://s.test/', 'https://ext.test/ok', 'Partner', 'external'),
  ('https://s.test/', 'https://ext.test/ok', 'Partner site', 'external'),
  ('https://s.test/ok', 'https://ext.test/ok', 'Sponsored', 'nofollow'),
  ('https://s.test/ok', 'http://plain.test/', 'Plain http', 'external'),
  ('https://s.test/ok', 'https://ext.test/broken', 'Broken partner', 'external'),
  ('https://s.test/', 'https://video.test/embed', '', 'iframe');

INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms, is_loop) VALUES
  ('https://s.test/moved-301', 1, 'https://s.test/moved-301', 'https://s.test/ok', 301, 10, 0),
  ('https://s.test/chain-start', 1, 'https://s.test/chain-start', 'https://s.test/chain-mid', 301, 10, 0),
  ('https://s.test/chain-start', 2, 'https://s.test/chain-mid', 'https://s.test/chain-end', 301, 10, 0),
  ('https://s.test/chain-start', 3, 'https://s.test/chain-end', 'https://s.test/ok', 301, 10, 0),
  ('https://s.test/loop-start', 1, 'https://s.test/loop-start', 'https://s.test/loop-b', 301, 10, 0),
  ('https://s.test/loop-start', 2, 'https://s.test/loop-b', 'https://s.test/loop-start', 301, 10, 1),
  -- A chain whose start was never stored as a page: counted, never listed.
  ('https://s.test/elsewhere', 1, 'https://s.test/elsewhere', 'https://s.test/e2', 301, 10, 0),
  ('https://s.test/elsewhere', 2, 'https://s.test/e2', 'https://s.test/e3', 301, 10, 0),
  ('https://s.test/elsewhere', 3, 'https://s.test/e3', 'https://s.test/ok', 301, 10, 0);

INSERT INTO images (page_url, image_url, alt_text, status_code, content_type, size_bytes) VALUES
  ('https://s.test/', 'https://s.test/logo.png', 'Logo', 200, 'image/png', 5000),
  ('https://s.test/ok', 'https://s.test/logo.png', 'Company logo', 200, 'image/png', 5000),
  ('https://s.test/thin', 'https://s.test/logo.png', 'Logo', 200, 'image/png', 5000),
  ('https://s.test/thin', 'https://s.test/logo.png', 'Logo', 200, 'image/png', 5000),
  ('https://s.test/ok', 'https://s.test/hero.jpg', NULL, 200, 'image/jpeg', 200000),
  ('https://s.test/ok', 'https://s.test/broken.png', '   ', 404, 'text/html', 0),
  ('https://s.test/title-61', 'https://s.test/long-alt.png', printf('%.101c', 'a'), 200, 'image/png', 100),
  ('https://s.test/ok', 'https://cdn.test/photo.jpg', 'Photo', 200, 'image/jpeg', 102400);

INSERT INTO structured_data (page_url, schema_type, is_valid, error_msg, raw_json) VALUES
  ('https://s.test/schema-ok', 'Product', 1, '', '{"@type":"Product"}'),
  ('https://s.test/schema-bad-json', 'Invalid JSON', 0, 'unexpected end', '{"@type":'),
  ('https://s.test/schema-bad-json', 'Invalid JSON', 0, 'unexpected token', '{,}'),
  ('https://s.test/schema-no-type', 'Missing @type', 0, 'no @type', '{"name":"x"}'),
  ('https://s.test/schema-no-type', 'Organization', 1, '', '{"@type":"Organization"}');

INSERT INTO hreflang_tags (source_url, lang, target_url, is_valid_lang, is_self_ref, is_reciprocal, target_status) VALUES
  ('https://s.test/hl-en', 'en', 'https://s.test/hl-en', 1, 1, 1, 200),
  ('https://s.test/hl-en', 'de', 'https://s.test/hl-de', 1, 0, 1, 200),
  ('https://s.test/hl-de', 'de', 'https://s.test/hl-de', 1, 1, 1, 200),
  ('https://s.test/hl-de', 'en', 'https://s.test/hl-en', 1, 0, 1, 200),
  ('https://s.test/hl-no-self', 'de', 'https://s.test/hl-de', 1, 0, 0, 200),
  ('https://s.test/hl-bad-lang', 'english', 'https://s.test/hl-bad-lang', 0, 1, 1, 200),
  ('https://s.test/hl-bad-lang', 'de', 'https://s.test/hl-de', 1, 0, 0, 200),
  ('https://s.test/hl-broken', 'en', 'https://s.test/hl-broken', 1, 1, 1, 200),
  ('https://s.test/hl-broken', 'fr', 'https://s.test/gone-404', 1, 0, 0, 404),
  ('https://s.test/hl-dead-target', 'en', 'https://s.test/hl-dead-target', 1, 1, 1, 200),
  ('https://s.test/hl-dead-target', 'it', 'https://s.test/failed', 1, 0, 0, 0),
  ('https://s.test/hl-blocked-target', 'en', 'https://s.test/hl-blocked-target', 1, 1, 1, 200),
  ('https://s.test/hl-blocked-target', 'es', 'https://s.test/blocked', 1, 0, 0, 0),
  ('https://s.test/hl-blocked-target', 'nl', 'https://other.test/nl', 1, 0, 0, 0);
)sql";

// Prepares the insert once per page. Each row is inserted with the record's values, then each
// override runs as its own UPDATE keyed on the URL, so the overrides must come after the INSERT.
// The first failure stops the loop; only insert failures are wrapped with the page URL.
Error insertPages(storage::Connection& conn) {
  for (const FixturePage& fp : pages()) {
    const storage::PageRecord& p = fp.record;
    Result<storage::Statement> stmt = conn.Prepare(kInsertPage);
    if (!stmt.ok()) return stmt.error();
    stmt->BindAll(p.URL, p.Title, p.StatusCode, p.ResponseTimeMs, p.TTFBMs, p.RedirectURL, p.Outlinks, p.H1,
                  p.H1Count, p.H2, p.H2Count, p.WordCount, p.TextRatio, p.BodyHash, p.Description, p.Canonical,
                  p.Indexable, p.Charset, p.Depth, p.Inlinks, p.UniqueInlinks, p.PageRank,
                  storage::EncodeExtractions(p.CustomExtractions), p.ImagesCount, p.InSitemap, p.IsExternal);
    if (Error err = stmt->Run()) return Wrap(err, "failed inserting fixture page '{}'", p.URL);
    for (const auto& [column, literal] : fp.literals) {
      // The column name and literal are spliced into the SQL text and only the URL is bound, so a
      // literal must be an SQL expression such as NULL or ''.
      Result<storage::Statement> update = conn.Prepare("UPDATE pages SET " + column + " = " + literal + " WHERE url = ?");
      if (!update.ok()) return update.error();
      update->Bind(1, p.URL);
      if (Error err = update->Run()) return err;
    }
  }
  return {};
}

}  // namespace

// No separator is added, which is why every path in this file begins with '/'.
std::string URL(std::string_view path) { return std::string(kSite) + std::string(path); }

std::string PathOf(std::string_view url) {
  // substr clamps its count, so a URL shorter than kSite simply fails the comparison. URLs without
  // the prefix, such as external ones, come back unchanged.
  if (url.substr(0, kSite.size()) == kSite) return std::string(url.substr(kSite.size()));
  return std::string(url);
}

Error OpenResultsFixture(const std::filesystem::path& path) {
  // The switch comes first, so the connection leased below belongs to the database at path.
  if (Error err = storage::SwitchDatabase(path.string())) return err;
  return storage::WithDB([](storage::Database& db) -> Error {
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    // The transaction is tied to the leased connection; an early return skips Commit.
    storage::Transaction tx(**conn);
    if (Error err = tx.Begin()) return err;
    if (Error err = insertPages(**conn)) return err;
    // Runs the whole multi-statement script in one Exec. Its rows name pages by full URL, and the
    // redirect chain from /elsewhere has no page row of its own.
    if (Error err = (*conn)->Exec(kOtherRows)) return Wrap(err, "failed inserting fixture rows");
    return tx.Commit();
  });
}

// Paths of every non-external page in list order, including redirects, errors and failed fetches.
Paths InternalPaths() {
  Paths out;
  for (const FixturePage& p : pages())
    if (!p.record.IsExternal) out.push_back(PathOf(p.record.URL));
  return out;
}

// Keeps only pages with a status from 200 to 299, so pages with status 0, 3xx, 4xx or 5xx and all
// external pages are left out.
Paths Internal2xxPaths() {
  Paths out;
  for (const FixturePage& p : pages())
    if (!p.record.IsExternal && p.record.StatusCode >= 200 && p.record.StatusCode < 300)
      out.push_back(PathOf(p.record.URL));
  return out;
}

// Keeps the order of all and drops every copy of each path found in drop; paths in drop that are
// missing from all are ignored.
Paths Without(const Paths& all, const Paths& drop) {
  Paths out;
  for (const std::string& p : all)
    if (std::find(drop.begin(), drop.end(), p) == drop.end()) out.push_back(p);
  return out;
}

std::string Join(const Paths& paths) {
  std::string out;
  // Separators are added only once out is non-empty, so {"/a", "/b"} gives "/a /b", while {"",
  // "/b"} gives "/b" with no leading space.
  for (const std::string& p : paths) out += (out.empty() ? "" : " ") + p;
  return out;
}

}  // namespace brightwren::testing
