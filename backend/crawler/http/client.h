#pragma once

// The fetch layer's one door to libcurl: a request record in, a response
// record out, never an exception and never a half-filled state.
//
// Connection pools. Page, text and sitemap requests use the default pool;
// the redirect tracer and the asset checks use pools of their own; a fresh
// pool is built for one request and dropped after (keep-alive off). Each of
// the lasting pools has one easy handle per thread: a crawl worker's handle
// is made on its first request, reused for every later one and freed when
// the thread ends, and it keeps that worker's idle connections, so a thread
// never holds more than one connection to a host busy. The DNS cache and the
// TLS session cache of every thread are shared through a curl share object
// (the asset pool shares the default pool's). Connections themselves are
// not put in the share object: libcurl documents its shared connection
// cache as unsafe across threads.
//
// Every client speaks only http and https, on the first request and on every
// redirect it follows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/crawler/http/custom_headers.h"
#include "backend/crawler/http/header_map.h"
#include "backend/error.h"

namespace brightwren::http {

enum class PoolKind {
  kDefault,  // Pages, text files and sitemaps.
  kTrace,    // The redirect tracer: idle connections closed after 30 s, at most 20 per thread.
  kAsset,    // Image checks: no proxy, idle connections closed after 30 s, at most 8 per thread.
  kFresh,    // One request on a pool of its own, no keep-alive.
};

// Bytes of an unwanted body read and dropped so that its connection can be
// reused; a longer body ends the transfer and closes the connection instead.
inline constexpr int64_t kDrainLimit = 64 * 1024;

// Receives the body, decompressed, chunk by chunk once the final response's
// status and headers are in. Returning false stops reading: the transfer ends
// there without an error (and its connection is closed).
using BodyReader = std::function<bool(int64_t statusCode, const HeaderMap& headers, std::string_view chunk)>;

struct Request {
  std::string URL;
  bool Head = false;
  std::string UserAgent;              // Sent as User-Agent unless Headers set one.
  std::vector<HeaderField> Headers;   // Applied after User-Agent.
  bool BasicAuth = false;             // Send User and Password with Basic authorisation.
  std::string User;
  std::string Password;
  std::string Range;                  // "0-1024" sends "Range: bytes=0-1024"; "" sends none.
  std::chrono::milliseconds Timeout{10000};  // The whole exchange, body included.
  bool FollowRedirects = false;       // At most 10 in a row; otherwise the first response is returned.
  PoolKind Pool = PoolKind::kDefault;
  BodyReader OnBody;                  // Null: up to kDrainLimit bytes are read and dropped.
  std::stop_token Stop;               // A stop request aborts the transfer.
};

// Phase marks of one transfer in microseconds since its start, as libcurl
// counts them (each includes the phases before it); 0 for a phase not
// reached. With redirects followed they cover the whole chain.
struct PhaseTimes {
  int64_t NameLookupUs = 0;
  int64_t ConnectUs = 0;
  int64_t AppConnectUs = 0;
  int64_t PreTransferUs = 0;
  int64_t StartTransferUs = 0;
  int64_t TotalUs = 0;
};

struct Response {
  bool Received = false;    // The status line and headers of the final response arrived.
  int64_t StatusCode = 0;   // 0 unless Received.
  HeaderMap Headers;        // The final response's headers, names in canonical form.
  // Why nothing was received, or why the body was cut short after it was. A
  // stop asked for by the body reader is not an error.
  Error Err;
  bool MalformedURL = false;    // The URL could not be turned into a request; nothing was sent.
  bool ContentDecoded = false;  // The client removed a Content-Encoding from the body.
  bool NewConnection = false;   // A connection was opened rather than reused.
  PhaseTimes Phases;
  int64_t ElapsedMs = 0;  // Wall time of the whole transfer.
};

// Runs one request on the calling thread's handle of its pool.
Response Perform(const Request& request);

// Frees the calling thread's handles, closing its idle connections; its next
// request makes new ones. A thread's handles are also freed when it ends.
void CloseThreadConnections();

// Process-wide totals since start: transfers run and connections opened.
struct TransferCounters {
  int64_t Transfers = 0;
  int64_t NewConnections = 0;
};
TransferCounters GetTransferCounters();

// Replaces the certificate authorities that verify servers with the PEM text
// given; "" restores the system's bundle. Tests trust their self-signed
// certificate through it.
void SetTrustedCertificates(std::string pem);

}  // namespace brightwren::http
