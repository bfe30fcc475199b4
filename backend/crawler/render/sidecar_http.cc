/*
 * Sends one GET or POST to the renderer sidecar through a fresh libcurl easy handle and returns
 * its status and body. The header list carries the token and, for POST, the JSON content type. The
 * Sink handed to onData caps the body at maxBytes, and its overflow flag is how a refused chunk is
 * told apart from a network failure. On any failed transfer the body is cleared and Received stays
 * false, so a caller sees either a whole reply or an error.
 */
#include "backend/crawler/render/sidecar_http.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "backend/crawler/render/client.h"

namespace brightwren::render {
namespace {

// Lets unique_ptr free the easy handle on every return path, the early failures included.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared between CallSidecar and onData through CURLOPT_WRITEDATA; overflow is set only when
// onData refuses a chunk.
struct Sink {
  std::string* body;
  size_t maxBytes;
  bool overflow = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never exceeds maxBytes: with 65536 allowed and 65000
  // held, a 1000-byte chunk is refused whole.
  if (sink->body->size() + n > sink->maxBytes) {
    sink->overflow = true;
    return 0;  // Ends the transfer with a write error.
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

SidecarReply CallSidecar(std::string_view url, std::string_view token, std::string_view jsonBody, bool post,
                         std::chrono::milliseconds timeout, size_t maxBytes) {
  // A function-local static, so curl_global_init runs once per process, even when the first calls
  // come from several threads.
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;

  SidecarReply reply;
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) {
    reply.Err = Error("cannot create an HTTP handle");
    return reply;
  }
  std::vector<std::string> lines = {std::string(kRendererTokenHeader) + ": " + std::string(token),
                                    "Expect:"};  // No 100-continue round trip for larger bodies.
  if (post) lines.push_back("Content-Type: application/json");
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  // Both copies must outlive curl_easy_perform, since libcurl keeps the pointers given to
  // CURLOPT_URL and CURLOPT_POSTFIELDS rather than copying them.
  const std::string target(url);
  const std::string body(jsonBody);
  Sink sink{&reply.Body, maxBytes};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");  // Never through a proxy, whatever the environment says.
  // Without this, libcurl may use signals for its time-outs, which does not mix with calls made
  // from several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errorText);
  if (post) {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    if (sink.overflow) {
      reply.Err = Errorf("sidecar response larger than {} bytes", maxBytes);
    } else {
      reply.Err = Errorf("{} {}: {}", post ? "POST" : "GET", target, errorText[0] ? errorText : curl_easy_strerror(rc));
    }
    // A partial body is dropped so it can never be mistaken for an answer.
    reply.Body.clear();
    return reply;
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Set after any completed transfer, whatever the status: a 401 still counts as received, and
  // callers judge StatusCode themselves.
  reply.Received = true;
  reply.StatusCode = status;
  return reply;
}

}  // namespace brightwren::render
