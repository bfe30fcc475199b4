#include "backend/crawler/http/client.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "backend/text/text.h"

namespace brightwren::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The DNS and TLS-session caches that every thread's handle of one pool
// shares. Process-wide and never destroyed, so it outlives every thread's
// handle, including those the main thread frees at exit.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &SharedCaches::lockData);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlockData);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_.get(); }

 private:
  // libcurl pairs every lock call with an unlock call on the same thread for
  // the same kind of data, so these are the rare hand-taken locks.
  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->locks.at(static_cast<size_t>(data)).lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->locks.at(static_cast<size_t>(data)).unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // One per kind of shared data, as libcurl asks.
  SharePtr share_;  // Declared after the locks, so it is cleaned up while they still exist.
};

SharedCaches& caches(PoolKind pool) {
  globalInit();
  static SharedCaches* const defaultCaches = new SharedCaches();
  static SharedCaches* const traceCaches = new SharedCaches();
  return pool == PoolKind::kTrace ? *traceCaches : *defaultCaches;
}

// The calling thread's handles, one per lasting pool; each holds the thread's
// idle connections for that pool. Freed when the thread ends.
struct ThreadHandles {
  EasyPtr page;
  EasyPtr trace;
  EasyPtr asset;
};
thread_local ThreadHandles tHandles;

CURL* threadHandle(PoolKind pool) {
  EasyPtr& slot = pool == PoolKind::kTrace ? tHandles.trace : pool == PoolKind::kAsset ? tHandles.asset : tHandles.page;
  if (!slot) {
    slot.reset(curl_easy_init());
    if (slot) curl_easy_setopt(slot.get(), CURLOPT_SHARE, caches(pool).get());
  }
  return slot.get();
}

std::atomic<int64_t> gTransfers{0};
std::atomic<int64_t> gNewConnections{0};

std::mutex gTrustMu;  // Guards gTrusted.
std::shared_ptr<const std::string> gTrusted;

std::shared_ptr<const std::string> trustedCertificates() {
  std::scoped_lock lock(gTrustMu);
  return gTrusted;
}

// Proxies from the environment apply to the default pool as they would to
// any program, but loopback addresses are always reached directly.
const std::string& defaultNoProxy() {
  static const std::string value = [] {
    std::string v = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* env = std::getenv(name); env && *env) {
        v += ",";
        v += env;
        break;
      }
    }
    return v;
  }();
  return value;
}

// What one transfer accumulates through the callbacks.
struct Transfer {
  const Request* request;
  Response response;
  std::string lastHeader;     // For a folded continuation line.
  bool headersDone = false;   // The final response's header block ended.
  bool readerStopped = false; // The body reader (or the drain limit) ended the transfer.
  int64_t drained = 0;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response: an interim 1xx or the next hop of a followed redirect.
    t->response.Headers.clear();
    t->lastHeader.clear();
    t->headersDone = false;
    int64_t code = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view digits = line.substr(sp + 1, 3);
      for (char c : digits) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
      }
    }
    t->response.StatusCode = code;
    return n;
  }
  std::string_view trimmed = text::TrimSpace(line);
  if (trimmed.empty()) {
    // The blank line: a final response's headers are complete; an interim
    // one is followed by another status line.
    if (t->response.StatusCode >= 200) t->headersDone = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->lastHeader.empty()) {
    auto it = t->response.Headers.find(t->lastHeader);
    if (it != t->response.Headers.end() && !it->second.empty()) {
      it->second.back() += " ";
      it->second.back() += trimmed;
    }
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name = CanonicalHeaderKey(text::TrimSpace(trimmed.substr(0, colon)));
  t->response.Headers[name].emplace_back(text::TrimSpace(trimmed.substr(colon + 1)));
  t->lastHeader = std::move(name);
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view chunk(data, n);
  bool more;
  if (t->request->OnBody) {
    more = t->request->OnBody(t->response.StatusCode, t->response.Headers, chunk);
  } else {
    t->drained += static_cast<int64_t>(n);
    more = t->drained <= kDrainLimit;
  }
  if (!more) {
    t->readerStopped = true;
    return 0;  // Ends the transfer; Perform does not report it as an error.
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->Stop.stop_requested() ? 1 : 0;
}

// The transport error of a failed transfer. The kind words matter: the
// retry decision looks for "timeout", "connection reset", "eof" and
// "temporary" in them.
Error transportError(CURLcode rc, const char* errbuf) {
  std::string detail = (errbuf && *errbuf) ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Errorf("timeout: {}", detail);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Errorf("unexpected eof: {}", detail);
    case CURLE_ABORTED_BY_CALLBACK:
      return Errorf("transfer stopped: {}", detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Errorf("unsupported protocol: {}", detail);
    default:
      return Errorf("request failed: {}", detail);
  }
}

int64_t timeInfo(CURL* h, CURLINFO info) {
  curl_off_t v = 0;
  if (curl_easy_getinfo(h, info, &v) != CURLE_OK || v < 0) return 0;
  return static_cast<int64_t>(v);
}

void configure(CURL* h, const Request& r, Transfer& t, curl_slist* headers, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, r.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, r.Timeout.count())));
  // Compression is asked for only when the whole body is wanted: a HEAD or
  // a ranged request reports the sizes of the resource itself.
  if (!r.Head && r.Range.empty()) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, r.UserAgent.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (r.BasicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, r.User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.Password.c_str());
  }
  if (!r.Range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, r.Range.c_str());
  if (r.Head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (r.FollowRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (r.Stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  switch (r.Pool) {
    case PoolKind::kDefault:
      curl_easy_setopt(h, CURLOPT_NOPROXY, defaultNoProxy().c_str());
      break;
    case PoolKind::kTrace:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 20L);
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 30L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      break;
    case PoolKind::kAsset:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 8L);
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 30L);
      break;
    case PoolKind::kFresh:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      break;
  }
}

}  // namespace

Response Perform(const Request& request) {
  globalInit();
  EasyPtr fresh;
  CURL* h = nullptr;
  if (request.Pool == PoolKind::kFresh) {
    fresh.reset(curl_easy_init());
    h = fresh.get();
  } else {
    h = threadHandle(request.Pool);
  }
  Transfer t{&request, {}};
  if (!h) {
    t.response.Err = Error("request failed: libcurl could not make a handle");
    return t.response;
  }
  // Options never carry over from the previous request; connections and the
  // shared caches do.
  curl_easy_reset(h);

  SlistPtr headers;
  for (const HeaderField& f : request.Headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    std::string line = f.Value.empty() ? f.Name + ";" : f.Name + ": " + f.Value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) break;
    (void)headers.release();
    headers.reset(next);
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  configure(h, request, t, headers.get(), errbuf);
  std::shared_ptr<const std::string> trusted = trustedCertificates();
  if (trusted) {
    curl_blob blob{const_cast<char*>(trusted->data()), trusted->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  const auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  t.response.ElapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  Response& resp = t.response;
  // With HEAD or an empty body the blank line is the last thing seen; a
  // successful transfer has also read every header.
  resp.Received = t.headersDone || (rc == CURLE_OK && resp.StatusCode >= 100);
  // A redirect that could not be followed (too many, or to a scheme other
  // than http and https) is a failed request, not an answer.
  if (request.FollowRedirects && rc != CURLE_OK && resp.StatusCode >= 300 && resp.StatusCode <= 399) {
    resp.Received = false;
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.readerStopped)) resp.Err = transportError(rc, errbuf);
  resp.MalformedURL = rc == CURLE_URL_MALFORMAT;
  if (!resp.Received) {
    resp.StatusCode = 0;
    resp.Headers.clear();
  }
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  resp.NewConnection = connects > 0;
  resp.ContentDecoded = resp.Received && !HeaderValue(resp.Headers, "Content-Encoding").empty() &&
                        !text::EqualsIgnoreCaseASCII(HeaderValue(resp.Headers, "Content-Encoding"), "identity");
  resp.Phases = {timeInfo(h, CURLINFO_NAMELOOKUP_TIME_T), timeInfo(h, CURLINFO_CONNECT_TIME_T),
                 timeInfo(h, CURLINFO_APPCONNECT_TIME_T), timeInfo(h, CURLINFO_PRETRANSFER_TIME_T),
                 timeInfo(h, CURLINFO_STARTTRANSFER_TIME_T), timeInfo(h, CURLINFO_TOTAL_TIME_T)};
  gTransfers.fetch_add(1, std::memory_order_relaxed);
  gNewConnections.fetch_add(connects, std::memory_order_relaxed);
  // The header list is freed below; the handle must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  return std::move(t.response);
}

void CloseThreadConnections() {
  tHandles.page.reset();
  tHandles.trace.reset();
  tHandles.asset.reset();
}

TransferCounters GetTransferCounters() {
  return {gTransfers.load(std::memory_order_relaxed), gNewConnections.load(std::memory_order_relaxed)};
}

void SetTrustedCertificates(std::string pem) {
  auto next = pem.empty() ? nullptr : std::make_shared<const std::string>(std::move(pem));
  std::scoped_lock lock(gTrustMu);
  gTrusted = std::move(next);
}

}  // namespace brightwren::http
