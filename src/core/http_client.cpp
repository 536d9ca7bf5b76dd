#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ascii.h"
#include "core/mutex.h"
#include "core/version.h"

namespace kvitra {

namespace {

std::once_flag global_init_once;

void GlobalInit() {
  std::call_once(global_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return AsciiEqualsIgnoreCase(h.first, name); });
}

struct Peer {
  std::string scheme, host, port;
};

Peer ParsePeer(const std::string& url) {
  CURLU* u = curl_url();
  Peer peer;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    peer = {scheme ? scheme : "", host ? host : "", port ? port : ""};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return peer;
}

// The pool key: connections are reused only towards the same scheme, host and port, and a
// connection made to a pinned address only for the same pin.
std::string PeerKey(const Peer& peer, const std::optional<std::string>& pinned) {
  std::string key = AsciiLower(fmt::format("{}://{}:{}", peer.scheme, peer.host, peer.port));
  if (pinned) key += "@" + *pinned;
  return key;
}

// CURLOPT_RESOLVE entry "host:port:address" (an IPv6 address in brackets).
std::string ResolveEntry(const Peer& peer, const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  return fmt::format("{}:{}:{}{}{}", peer.host, peer.port, v6 ? "[" : "", address, v6 ? "]" : "");
}

// Answers carry a few headers; more than this is a peer misbehaving.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;

struct Exchange {
  HttpResponse response;
  std::size_t max_body = 0;
  std::size_t header_bytes = 0;
  bool body_too_large = false;
  bool headers_too_large = false;
};

// The request body, handed to curl piece by piece. With no way to rewind it, curl cannot send
// it a second time on a fresh connection after a reused one closed without an answer.
struct Upload {
  std::string_view body;
  std::size_t sent = 0;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload->body.size() - upload->sent);
  std::memcpy(buffer, upload->body.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (exchange->response.body.size() + n > exchange->max_body) {
    exchange->body_too_large = true;
    return 0;  // stops the transfer
  }
  exchange->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  auto& response = exchange->response;
  exchange->header_bytes += size * count;
  if (exchange->header_bytes > kMaxHeaderBytes) {
    exchange->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx): only the last one counts.
    auto space = line.find(' ');
    response.status_line =
        space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::string_view PeerName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kOther:
      return "peer";
    case RequestKind::kToken:
      return "identity server";
    case RequestKind::kExchange:
      return "exchange service";
    default:
      return "central server";
  }
}

// "4 MiB", "256 KiB", "100 bytes".
std::string Bytes(std::size_t n) {
  if (n >= (1 << 20) && n % (1 << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1 << 10) && n % (1 << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

// "30 s", "300 ms".
std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Why a transfer failed, in the words an operator reads in the log or an answer.
std::string FailureReason(CURLcode code, const Exchange& exchange, RequestKind kind,
                          std::optional<std::chrono::milliseconds> total, const char* curl_text) {
  const std::string_view peer = PeerName(kind);
  if (exchange.body_too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fmt::format("the {}'s answer is larger than {}", peer, Bytes(exchange.max_body));
  if (exchange.headers_too_large)
    return fmt::format("the {}'s answer headers are larger than {}", peer, Bytes(kMaxHeaderBytes));
  if (code == CURLE_SEND_FAIL_REWIND)
    return "the connection closed after the request was sent; it is not sent again";
  if (code == CURLE_OPERATION_TIMEDOUT && total)
    return fmt::format("the {} gave no whole answer within {}", peer, Duration(*total));
  return curl_text;
}

}  // namespace

const RequestLimit& PeerLimits::For(RequestKind kind) const {
  switch (kind) {
    case RequestKind::kToken:
      return token;
    case RequestKind::kConfiguration:
      return configuration;
    case RequestKind::kList:
      return list;
    case RequestKind::kProducts:
      return products;
    case RequestKind::kReceipt:
      return receipt;
    case RequestKind::kExchange:
      return exchange;
    case RequestKind::kOther:
      break;
  }
  return other;
}

HttpClientOptions DefaultClientOptions() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.stall_timeout = std::chrono::seconds(120);
  return o;
}

HttpClientOptions TransmissionClientOptions() {
  HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(5);
  o.max_idle = 128;
  o.max_idle_per_host = 32;
  o.idle_timeout = std::chrono::seconds(90);
  return o;
}

HttpClientOptions ExchangeClientOptions() { return DefaultClientOptions(); }

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (AsciiEqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

// Idle easy handles, each holding at most one open connection to the peer of its key.
// A curl handle, cleaned up when it goes.
struct HandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleCleanup>;

// A curl header list, freed when it goes.
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// False when curl could not make room for the line; the list stays as it was.
bool Append(HeaderList& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list.get(), line.c_str());
  if (longer == nullptr) return false;
  if (!list) list.reset(longer);  // curl appends in place: the head only changes from empty
  return true;
}

// Idle handles by peer, each keeping its open connection; handles are cleaned up outside the
// lock.
struct HttpClient::Pool {
  struct Idle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };

  // An idle handle for `key`, or a new one; none when curl cannot make one. Handles idle for
  // longer than `idle_limit` are dropped first.
  Handle Take(const std::string& key, std::chrono::seconds idle_limit) EXCLUDES(mu) {
    std::vector<Handle> dropped;
    Handle handle;
    {
      MutexLock lock(mu);
      ExpireLocked(idle_limit, dropped);
      if (auto it = idle.find(key); it != idle.end()) {
        handle = std::move(it->second.back().handle);
        it->second.pop_back();
        --count;
        if (it->second.empty()) idle.erase(it);
      }
    }
    if (!handle) handle.reset(curl_easy_init());
    return handle;
  }

  // Keeps `handle` idle for `key`, within `max_idle` handles in all and `max_idle_per_host` for the
  // peer: the oldest ones go first.
  void Return(const std::string& key, Handle handle, std::size_t max_idle,
              std::size_t max_idle_per_host) EXCLUDES(mu) {
    std::vector<Handle> dropped;
    MutexLock lock(mu);
    if (auto it = idle.find(key); it != idle.end() && it->second.size() >= max_idle_per_host) {
      dropped.push_back(std::move(it->second.front().handle));
      it->second.erase(it->second.begin());
      --count;
      if (it->second.empty()) idle.erase(it);
    }
    while (count >= max_idle) DropOldestLocked(dropped);
    idle[key].push_back({std::move(handle), std::chrono::steady_clock::now()});
    ++count;
  }

  mutable Mutex mu;
  std::map<std::string, std::vector<Idle>> idle GUARDED_BY(mu);  // newest last
  std::size_t count GUARDED_BY(mu) = 0;

 private:
  void ExpireLocked(std::chrono::seconds limit, std::vector<Handle>& dropped) REQUIRES(mu) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      auto keep = std::stable_partition(list.begin(), list.end(),
                                        [&](const Idle& e) { return now - e.since < limit; });
      for (auto e = keep; e != list.end(); ++e) dropped.push_back(std::move(e->handle));
      count -= static_cast<std::size_t>(list.end() - keep);
      list.erase(keep, list.end());
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  void DropOldestLocked(std::vector<Handle>& dropped) REQUIRES(mu) {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (oldest == idle.end() || it->second.front().since < oldest->second.front().since) {
        oldest = it;
      }
    }
    if (oldest == idle.end()) return;
    dropped.push_back(std::move(oldest->second.front().handle));
    oldest->second.erase(oldest->second.begin());
    --count;
    if (oldest->second.empty()) idle.erase(oldest);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::IdleCount() const {
  MutexLock lock(pool_->mu);
  return pool_->count;
}

namespace {

// What one request needs beside its handle while curl runs it.
struct Transfer {
  Exchange exchange;
  Upload upload;
  char errors[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  HeaderList pins;
  std::optional<std::chrono::milliseconds> total;  // the time limit of the whole request
};

// Sets every option of `request` on a reset handle; `transfer` must outlive the request.
Status Configure(CURL* handle, const HttpRequest& request, const Peer& peer,
                 const RequestLimit& limit, const HttpClientOptions& options, Transfer& transfer) {
  curl_easy_reset(handle);  // keeps the handle's open connection
  bool listed = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    listed = listed && Append(transfer.headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // No header the caller did not ask for: no form content type for bodies, no 100-continue.
  if (!HasHeader(request.headers, "Content-Type"))
    listed = listed && Append(transfer.headers, "Content-Type:");
  listed = listed && Append(transfer.headers, "Expect:");
  if (request.pinned_address)
    listed = listed && Append(transfer.pins, ResolveEntry(peer, *request.pinned_address));
  if (!listed) return Fail("cannot build the headers of an HTTP request");

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.errors);
  // Direct connections only; the empty proxy also overrides any proxy environment variable.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, fmt::format("Kvitra/{}", kVersion).c_str());
  // A redirect could carry the request and its answer anywhere: it is never followed.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (transfer.pins) curl_easy_setopt(handle, CURLOPT_RESOLVE, transfer.pins.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer.exchange);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer.exchange);
  // An answer that says beforehand it is too long is refused before its body is read.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit.answer_bytes));

  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(handle, CURLOPT_READDATA, &transfer.upload);
    }
  }

  // The request's own limit, else its kind's; never beyond the client's.
  transfer.total = request.timeout ? request.timeout : limit.time;
  if (!transfer.total || (options.total_timeout && *options.total_timeout < *transfer.total))
    transfer.total = options.total_timeout;
  if (transfer.total)
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.total->count()));
  if (options.connect_timeout) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout->count()));
  }
  if (options.stall_timeout) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.stall_timeout->count()));
  }
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  if (!options.reuse_connections) curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  return {};
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  const Peer peer = ParsePeer(request.url);
  const std::string key = PeerKey(peer, request.pinned_address);
  Handle handle = pool_->Take(key, options_.idle_timeout);
  if (!handle) return Fail("cannot create an HTTP request handle");

  const RequestLimit& limit = options_.limits.For(request.kind);
  Transfer transfer;
  transfer.upload.body = request.body;
  transfer.exchange.max_body = limit.answer_bytes;
  if (Status configured = Configure(handle.get(), request, peer, limit, options_, transfer);
      !configured)
    return Fail(configured.error());
  const CURLcode code = curl_easy_perform(handle.get());

  Result<HttpResponse> result;
  auto failure = [&](std::string_view reason) {
    return Fail(fmt::format("{} \"{}\": {}", request.method, request.url, reason),
                code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric);
  };
  Exchange& exchange = transfer.exchange;
  if (code != CURLE_OK) {
    result = failure(
        FailureReason(code, exchange, request.kind, transfer.total,
                      transfer.errors[0] != '\0' ? transfer.errors : curl_easy_strerror(code)));
  } else {
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle.get(), CURLINFO_NUM_CONNECTS, &connects);
    exchange.response.status = static_cast<int>(status);
    exchange.response.new_connections = connects;
    exchange.response.max_json_values = limit.answer_bytes / kAnswerBytesPerJsonValue;
    if (status >= 300 && status < 400) {
      result = failure(fmt::format("the {} answered {}; redirects are not followed",
                                   PeerName(request.kind), exchange.response.status_line));
    } else {
      result = std::move(exchange.response);
    }
  }
  // The lists and the error buffer go with `transfer`; the kept handle must not point at them.
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle.get(), CURLOPT_RESOLVE, nullptr);

  if (options_.reuse_connections && options_.max_idle > 0 && options_.max_idle_per_host > 0)
    pool_->Return(key, std::move(handle), options_.max_idle, options_.max_idle_per_host);
  return result;
}

std::string FormEncode(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    }
  }
  return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += FormEncode(key);
    body += '=';
    body += FormEncode(value);
  }
  return body;
}

}  // namespace kvitra
