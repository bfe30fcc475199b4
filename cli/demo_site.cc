/*
 * Serves a small made-up shop of garden tools over HTTP on a free loopback port, so a crawl has a
 * site full of set faults to find. DemoPages builds every response into a map keyed by exact path,
 * rendering pages with render and building canonical, hreflang, sitemap and JSON-LD URLs from the
 * origin. Start therefore binds the port first, builds the map from the resulting origin, and then
 * registers one handler that looks up each request path and answers 404 for any path not in the
 * map. The listening loop runs on its own thread, which the destructor stops and joins.
 */
#include "cli/demo_site.h"

#include <optional>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "backend/text/text.h"

namespace brightwren::cli {

namespace {

// An empty alt string still prints alt="", which is not the same as nullopt.
struct Image {
  std::string src;
  std::optional<std::string> alt;  // None: no alt attribute at all.
};

// One HTML page of the shop; empty fields leave their tag out.
struct Page {
  std::string title;
  std::string description;
  std::vector<std::string> h1;
  std::string h2;
  std::string canonical;
  bool noindex = false;
  std::vector<std::pair<std::string, std::string>> hreflang;  // Language, path.
  // Inserted into the page unescaped and unchecked, so a broken string reaches the page as
  // written.
  std::string jsonLD;
  // Empty text falls back to kFiller.
  std::string text;
  std::vector<std::pair<std::string, std::string>> links;  // Path, anchor text.
  std::vector<Image> images;
};

// The shared body paragraph for every page that sets no text of its own, so those pages carry a
// full paragraph of identical copy.
const char* const kFiller =
    "Every tool in our workshop is forged, ground and fitted by hand, then tested in our own vegetable beds "
    "before it is offered here. We use carbon steel for edges that stay sharp, ash and oak for handles that "
    "warm to the hand, and brass fittings that will not rust through a wet spring. Each order ships in "
    "recycled card with a care leaflet, and every tool carries a ten-year guarantee against defects.";

// Builds the page by string concatenation in a fixed order: the head tags, then the same five-link
// nav on every page, then the headings, text, images and link list. Title, description, headings,
// text, anchors and alt are escaped with text::EscapeHTML. Link paths, image src, hreflang codes
// and JSON-LD go in raw, so those values must hold no quote, and the JSON-LD must hold no
// "</script>". Canonical and hreflang hrefs are made absolute with origin, while the nav and list
// links stay relative.
std::string render(const Page& p, const std::string& origin) {
  std::string h = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  if (!p.title.empty()) h += "<title>" + text::EscapeHTML(p.title) + "</title>\n";
  if (!p.description.empty()) h += "<meta name=\"description\" content=\"" + text::EscapeHTML(p.description) + "\">\n";
  if (!p.canonical.empty()) h += "<link rel=\"canonical\" href=\"" + origin + p.canonical + "\">\n";
  if (p.noindex) h += "<meta name=\"robots\" content=\"noindex\">\n";
  for (const auto& [lang, path] : p.hreflang)
    h += "<link rel=\"alternate\" hreflang=\"" + lang + "\" href=\"" + origin + path + "\">\n";
  if (!p.jsonLD.empty()) h += "<script type=\"application/ld+json\">" + p.jsonLD + "</script>\n";
  h += "</head>\n<body>\n<nav><a href=\"/\">Home</a> <a href=\"/products/\">Products</a> <a href=\"/blog/\">Journal</a> "
       "<a href=\"/about\">About us</a> <a href=\"/contact\">Contact</a></nav>\n";
  // Every entry prints its own H1, so a page with two entries has two H1s.
  for (const std::string& h1 : p.h1) h += "<h1>" + text::EscapeHTML(h1) + "</h1>\n";
  if (!p.h2.empty()) h += "<h2>" + text::EscapeHTML(p.h2) + "</h2>\n";
  h += "<p>" + text::EscapeHTML(p.text.empty() ? kFiller : p.text) + "</p>\n";
  for (const Image& img : p.images) {
    h += "<img src=\"" + img.src + "\"";
    if (img.alt) h += " alt=\"" + text::EscapeHTML(*img.alt) + "\"";
    h += ">\n";
  }
  if (!p.links.empty()) {
    h += "<ul>\n";
    for (const auto& [path, anchor] : p.links) h += "<li><a href=\"" + path + "\">" + text::EscapeHTML(anchor) + "</a></li>\n";
    h += "</ul>\n";
  }
  h += "</body>\n</html>\n";
  return h;
}

// ContentType is left at DemoResponse's default.
DemoResponse html(const Page& p, const std::string& origin, int status = 200) {
  return DemoResponse{.Status = status, .Body = render(p, origin)};
}

// With an empty body the handler sets no content, so the response carries only the status and
// Location.
DemoResponse redirect(int status, const std::string& to) {
  return DemoResponse{.Status = status, .Body = "", .Headers = {{"Location", to}}};
}

// The name goes into the JSON unescaped, so callers pass plain names; "{{" and "}}" are how fmt
// writes literal braces.
std::string productLD(std::string_view name) {
  return fmt::format(R"({{"@context":"https://schema.org","@type":"Product","name":"{}","brand":"Brightwren Demo Shop"}})",
                     name);
}

std::string postLD(std::string_view headline) {
  return fmt::format(R"({{"@context":"https://schema.org","@type":"BlogPosting","headline":"{}"}})", headline);
}

// A PNG-signed body of `size` bytes: image checks look at status and size.
std::string imageBytes(size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Pads the 8-byte signature with zero bytes up to size; a size under 8 keeps the signature
  // whole. imageBytes(2048) gives 8 signature bytes and 2040 zeros.
  bytes.resize(std::max(size, bytes.size()), '\0');
  return bytes;
}

}  // namespace

std::map<std::string, DemoResponse> DemoPages(const std::string& origin) {
  std::map<std::string, DemoResponse> site;
  const std::string shop = "Brightwren Demo Shop";

  // Robots rules keep the admin area out; the sitemap lists a noindex page
  // and a landing page that nothing links to.
  site["/robots.txt"] = {.ContentType = "text/plain",
                         .Body = "User-agent: *\nDisallow: /admin/\n\nSitemap: " + origin + "/sitemap.xml\n"};
  // Each path is made absolute with origin, so the sitemap holds the same URLs the crawl sees.
  std::string sitemap = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const char* path : {"/", "/products/", "/products/trowel", "/products/rake", "/blog/", "/about", "/contact",
                           "/thank-you", "/landing/spring-sale"})
    sitemap += "  <url><loc>" + origin + path + "</loc></url>\n";
  sitemap += "</urlset>\n";
  site["/sitemap.xml"] = {.ContentType = "application/xml", .Body = sitemap};

  // The home page, with language versions: German answers back, French
  // names neither itself nor the home page, Spanish uses a made-up language
  // code, and the Italian version does not exist.
  const std::vector<std::pair<std::string, std::string>> homeLangs = {
      {"en", "/"}, {"de", "/de/"}, {"fr", "/fr/"}, {"it", "/it/"}, {"x-default", "/"}};
  // Links to /it/ and /es/; /it/ has no entry in the map, so the handler answers 404.
  site["/"] = html({.title = "Handmade Garden Tools | " + shop,
                    .description = "Forged trowels, rakes and shears for gardeners who like tools that last a "
                                   "lifetime. Free delivery on orders over 50 euros.",
                    .h1 = {"Handmade garden tools"},
                    .h2 = "New this season",
                    .hreflang = homeLangs,
                    .jsonLD = R"({"@context":"https://schema.org","@type":"Organization","name":"Brightwren Demo Shop","url":")" +
                              origin + "/\"}",
                    .links = {{"/products/trowel", "Hand trowel"},
                              {"/products/rake", "Leaf rake"},
                              {"/old-shop", "Our old shop pages"},
                              {"/de/", "Deutsch"},
                              {"/fr/", "Français"},
                              {"/es/", "Español"},
                              {"/it/", "Italiano"}},
                    .images = {{"/images/logo.png", shop}, {"/images/hero.jpg", "A garden bed at dawn"}}},
                   origin);
  site["/de/"] = html({.title = "Handgemachte Gartenwerkzeuge | " + shop,
                       .description = "Geschmiedete Kellen, Rechen und Scheren für Gärtner.",
                       .h1 = {"Handgemachte Gartenwerkzeuge"},
                       .h2 = "Neu in dieser Saison",
                       .hreflang = {{"de", "/de/"}, {"en", "/"}},
                       .text = "Jedes Werkzeug wird in unserer Werkstatt von Hand geschmiedet und geprüft."},
                      origin);
  site["/fr/"] = html({.title = "Outils de jardin faits main | " + shop,
                       .description = "Transplantoirs, râteaux et sécateurs forgés à la main.",
                       .h1 = {"Outils de jardin faits main"},
                       .hreflang = {{"de", "/de/"}},
                       .text = "Chaque outil est forgé et testé à la main dans notre atelier."},
                      origin);
  site["/es/"] = html({.title = "Herramientas de jardín hechas a mano | " + shop,
                       .description = "Palas, rastrillos y tijeras forjados a mano.",
                       .h1 = {"Herramientas de jardín hechas a mano"},
                       .hreflang = {{"espanol", "/es/"}, {"en", "/"}},
                       .text = "Cada herramienta se forja y se prueba a mano en nuestro taller."},
                      origin);

  // Products: a duplicate printable page, a title that is far too long, a
  // missing H1, a missing title, canonicals to a redirect, to a missing page
  // and in a loop, and links to a discontinued product and a failing checkout.
  site["/products/"] = html({.title = "All products | " + shop,
                             .description = "Every tool we make, from trowels to watering cans.",
                             .h1 = {"Products"},
                             .h2 = "Hand tools",
                             .links = {{"/products/trowel", "Hand trowel"},
                                       {"/print/products/trowel", "Hand trowel (printable)"},
                                       {"/products/rake", "Leaf rake"},
                                       {"/products/shears", "Pruning shears"},
                                       {"/products/gloves", "Gardening gloves"},
                                       {"/products/watering-can", "Watering can"},
                                       {"/products/seed-kit", "Seed starter kit"},
                                       {"/products/discontinued-hoe", "Dutch hoe"},
                                       {"/compare/trowels", "Compare trowels"},
                                       {"/compare/rakes", "Compare rakes"},
                                       {"/checkout", "Checkout"}},
                             .images = {{"/images/catalogue.jpg", std::nullopt}}},
                            origin);
  // Kept as a named Page so the printable copy below starts out identical.
  const Page trowel{.title = "Hand Trowel, Carbon Steel | " + shop,
                    .description = "A forged carbon-steel trowel with an ash handle.",
                    .h1 = {"Hand trowel"},
                    .h2 = "Technical details",
                    .jsonLD = productLD("Hand trowel"),
                    .images = {{"/images/trowel.jpg", "Hand trowel with an ash handle"}}};
  site["/products/trowel"] = html(trowel, origin);
  // Differs from the trowel page only in its canonical, so title, description, H1 and JSON-LD are
  // all duplicated.
  Page printable = trowel;
  printable.canonical = "/products/trowel";
  site["/print/products/trowel"] = html(printable, origin);
  // Both the title and the image alt text are far longer than the rest of the site's.
  site["/products/rake"] = html(
      {.title = "Leaf Rake with Forty Flexible Spring-Steel Tines and a Long Oak Handle for Autumn Lawns | " + shop,
       .description = "A wide leaf rake that gathers without tearing the lawn.",
       .h1 = {"Leaf rake"},
       .jsonLD = productLD("Leaf rake"),
       .images = {{"/images/rake.jpg",
                   "A wide leaf rake with forty flexible spring-steel tines and a long oak handle, leaning against "
                   "a garden wall covered in ivy in late autumn"}}},
      origin);
  // No H1; the image path has no entry in the map, so the image answers 404.
  site["/products/shears"] = html({.title = "Pruning Shears, Bypass Blades | " + shop,
                                   .description = "Bypass pruning shears for clean cuts on live wood.",
                                   .jsonLD = productLD("Pruning shears"),
                                   .images = {{"/images/missing-shears.jpg", "Pruning shears"}}},
                                  origin);
  // No title and no description, so both tags are left out.
  site["/products/gloves"] = html({.h1 = {"Gardening gloves"}, .jsonLD = productLD("Gardening gloves")}, origin);
  // The canonical and the link point to a page that redirects straight back here.
  site["/products/watering-can"] = html({.title = "Galvanised Watering Can, 10 Litres | " + shop,
                                         .description = "A galvanised steel watering can with a brass rose.",
                                         .h1 = {"Watering can"},
                                         .canonical = "/products/watering-can-2019",
                                         .jsonLD = productLD("Watering can"),
                                         .links = {{"/products/watering-can-2019", "Last year's model"}}},
                                        origin);
  site["/products/watering-can-2019"] = redirect(301, "/products/watering-can");
  // The canonical and the link point to /products/seed-kit-old, which has no entry, so both reach
  // a 404.
  site["/products/seed-kit"] = html({.title = "Seed Starter Kit with Trays | " + shop,
                                     .description = "Trays, labels and a dibber to start seeds indoors.",
                                     .h1 = {"Seed starter kit"},
                                     .canonical = "/products/seed-kit-old",
                                     .jsonLD = productLD("Seed starter kit"),
                                     .links = {{"/products/seed-kit-old", "The old kit"}}},
                                    origin);
  // This page and /compare/rakes name each other as canonical, so following canonicals never
  // settles.
  site["/compare/trowels"] = html({.title = "Compare Our Hand Trowels | " + shop,
                                   .h1 = {"Compare trowels"},
                                   .canonical = "/compare/rakes",
                                   .links = {{"/compare/rakes", "Compare rakes"}}},
                                  origin);
  site["/compare/rakes"] = html({.title = "Compare Our Garden Rakes | " + shop,
                                 .h1 = {"Compare rakes"},
                                 .canonical = "/compare/trowels",
                                 .links = {{"/compare/trowels", "Compare trowels"}}},
                                origin);
  // A full HTML page sent with status 500.
  site["/checkout"] = html({.title = "Checkout unavailable | " + shop, .h1 = {"Something went wrong"}}, origin, 500);

  // The journal: two posts share title and H1, one has two H1s, and two
  // carry broken structured data.
  site["/blog/"] = html({.title = "The Garden Journal | " + shop,
                         .description = "Notes from our beds and the workshop.",
                         .h1 = {"The Garden Journal"},
                         .h2 = "Latest posts",
                         .links = {{"/blog/planting-garlic", "Planting garlic"},
                                   {"/blog/planting-garlic-part-2", "Planting garlic, part 2"},
                                   {"/blog/winter-care", "Winter care for tools"},
                                   {"/blog/compost", "Making compost"},
                                   {"/blog/seed-saving", "Saving seeds"},
                                   {"/archive/2019", "The 2019 archive"}}},
                        origin);
  const Page garlic{.title = "Planting Garlic in Autumn | " + shop,
                    .description = "When and how to plant garlic cloves for a summer harvest.",
                    .h1 = {"Planting garlic"},
                    .jsonLD = postLD("Planting garlic")};
  site["/blog/planting-garlic"] = html(garlic, origin);
  // Only the text differs, so the two posts share title, description, H1 and JSON-LD.
  Page garlic2 = garlic;
  garlic2.text = "Last month we planted; now the shoots are up. Keep the bed weeded and water only in dry spells.";
  site["/blog/planting-garlic-part-2"] = html(garlic2, origin);
  site["/blog/winter-care"] = html({.title = "Winter Care for Garden Tools | " + shop,
                                    .description = "Clean, oil and store your tools so they are ready for spring.",
                                    .h1 = {"Winter care", "Cleaning and oiling"},
                                    .jsonLD = postLD("Winter care for garden tools")},
                                   origin);
  // The JSON-LD stops after the "headline" key with no value or closing brace, so it does not
  // parse.
  site["/blog/compost"] = html({.title = "Making Good Compost at Home | " + shop,
                                .description = "Greens, browns and patience: a compost primer.",
                                .h1 = {"Making compost"},
                                .jsonLD = R"({"@context":"https://schema.org","@type":"BlogPosting","headline":)"},
                               origin);
  // The JSON-LD parses but has no "@type"; its link reaches the same missing page as
  // /products/seed-kit.
  site["/blog/seed-saving"] = html({.title = "Saving Seeds from Your Own Plants | " + shop,
                                    .description = "Which seeds to keep, how to dry them and how long they last.",
                                    .h1 = {"Saving seeds"},
                                    .jsonLD = R"({"@context":"https://schema.org","headline":"Saving seeds"})",
                                    .links = {{"/products/seed-kit-old", "Our old seed kit"}}},
                                   origin);
  // Reached only from /blog/; its links lead into the /loop-a redirect loop and to the
  // watering-can redirect.
  site["/archive/2019"] = html({.title = "Journal Archive for 2019 | " + shop,
                                .h1 = {"2019 archive"},
                                .links = {{"/loop-a", "Spring newsletter"}, {"/products/watering-can-2019", "Cans"}}},
                               origin);

  // Company pages: a description far over length, a title far too short,
  // a noindex thank-you page and links into the blocked admin area.
  site["/about"] = html(
      {.title = "About Our Workshop and Our Smiths | " + shop,
       .description = "We are a family workshop of four smiths and two gardeners who have been forging garden tools "
                      "by hand since 1987, testing each design in our own vegetable beds before it goes on sale here.",
       .h1 = {"About us"},
       .h2 = "Our story"},
      origin);
  // A one-word title; two of its links go into /admin/, which robots.txt disallows.
  site["/contact"] = html({.title = "Contact",
                           .description = "Write to us or visit the workshop.",
                           .h1 = {"Contact us"},
                           .links = {{"/thank-you", "After you write"}, {"/admin/", "Staff login"},
                                     {"/admin/orders", "Orders"}}},
                          origin);
  // Marked noindex, yet listed in the sitemap.
  site["/thank-you"] = html({.title = "Thank You for Your Message | " + shop, .h1 = {"Thank you"}, .noindex = true},
                            origin);
  // No page links here; only the sitemap lists it.
  site["/landing/spring-sale"] = html({.title = "Spring Sale: 20% Off All Trowels | " + shop,
                                       .description = "Our spring sale on every trowel in the shop.",
                                       .h1 = {"Spring sale"}},
                                      origin);
  // The page answers 200, so it is reachable only by a crawl that ignores robots.txt.
  site["/admin/"] = html({.title = "Staff Login", .h1 = {"Staff"}}, origin);

  // Redirects: a chain of three hops and a loop.
  site["/old-shop"] = redirect(301, "/shop-2019");
  // Middle hops of the chain: /old-shop 301, /shop-2019 302, /shop 301, then /products/.
  site["/shop-2019"] = redirect(302, "/shop");
  site["/shop"] = redirect(301, "/products/");
  // /loop-a and /loop-b redirect to each other, mixing a 301 with a 302, so the chain never
  // reaches a page.
  site["/loop-a"] = redirect(301, "/loop-b");
  site["/loop-b"] = redirect(302, "/loop-a");

  // Images: one well over 100 KB; /images/missing-shears.jpg is left out,
  // so it is broken.
  site["/images/logo.png"] = {.ContentType = "image/png", .Body = imageBytes(2048)};
  // 150 * 1024 = 153600 bytes, the only image over 100 KB.
  site["/images/hero.jpg"] = {.ContentType = "image/jpeg", .Body = imageBytes(150 * 1024)};
  site["/images/catalogue.jpg"] = {.ContentType = "image/jpeg", .Body = imageBytes(8192)};
  site["/images/trowel.jpg"] = {.ContentType = "image/jpeg", .Body = imageBytes(12288)};
  site["/images/rake.jpg"] = {.ContentType = "image/jpeg", .Body = imageBytes(12288)};
  return site;
}

// Heap-allocated and owned through DemoSite's unique_ptr, so its address stays fixed and the
// handler and listener thread can hold a raw pointer to it. pages is filled before the handler is
// registered and never changed afterwards, so request threads only read it.
struct DemoSite::Server {
  httplib::Server http;
  std::map<std::string, DemoResponse> pages;
  std::string origin;
  std::thread thread;
};

// The order is needed: the origin comes from the bound port, every absolute URL in pages comes
// from the origin, and the handler reads pages.
Result<std::unique_ptr<DemoSite>> DemoSite::Start() {
  auto server = std::make_unique<Server>();
  // Returns the bound port, or a value of zero or less when no port could be bound.
  int port = server->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error("failed starting the demo site: no port on 127.0.0.1 could be bound");
  server->origin = fmt::format("http://127.0.0.1:{}", port);
  server->pages = DemoPages(server->origin);
  const Server* s = server.get();
  // One catch-all route; the path must match a map key exactly, so "/products" without its slash
  // is a 404.
  server->http.Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    auto it = s->pages.find(req.path);
    if (it == s->pages.end()) {
      res.status = 404;
      res.set_content("<!doctype html><html><head><title>Page not found</title></head><body><h1>Not found</h1>"
                      "</body></html>",
                      "text/html; charset=utf-8");
      return;
    }
    const DemoResponse& r = it->second;
    res.status = r.Status;
    for (const auto& [name, value] : r.Headers) res.set_header(name, value);
    // Headers are set even when there is no body, which is how a redirect sends Location.
    if (!r.Body.empty()) res.set_content(r.Body, r.ContentType);
  });
  // The socket is already bound, so the thread only runs the accept loop.
  server->thread = std::thread([s = server.get()] { s->http.listen_after_bind(); });
  // The socket is bound already, so requests queue until the loop runs;
  // waiting here only keeps the first request from racing the start.
  for (int i = 0; i < 200 && !server->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Returns after at most 200 waits of 5 ms (one second), whether or not is_running has turned
  // true.
  return std::unique_ptr<DemoSite>(new DemoSite(std::move(server)));
}

DemoSite::DemoSite(std::unique_ptr<Server> server) : server_(std::move(server)) {}

// stop ends listen_after_bind, so the join returns.
DemoSite::~DemoSite() {
  server_->http.stop();
  server_->thread.join();
}

// Plain concatenation: path should start with "/", and URL("/products/") gives the origin followed
// by "/products/".
std::string DemoSite::URL(std::string_view path) const { return server_->origin + std::string(path); }

}  // namespace brightwren::cli
