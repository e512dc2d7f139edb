// Outbound HTTP over libcurl. Failures are told in plain sentences that name
// neither the request's headers nor its URL, since either may carry a secret.
//
// libcurl is loaded on the first request rather than linked: it pulls in some
// twenty libraries of its own (TLS, Kerberos, LDAP, SSH, ...), and the short-lived
// helper components that agent tools start for every tool use never need it.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/shared_library.h"

namespace quorvel::platform::http {
namespace {

// The libcurl functions this client uses, resolved once from the loaded library.
struct Curl {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

Curl load() {
  const std::string what = "HTTP client";
  void* library = shared_library::open("libcurl.so.4", what);
  Curl api{};
  CURLcode (*global_init)(long) = nullptr;
  shared_library::resolve(library, "curl_global_init", what, global_init);
  shared_library::resolve(library, "curl_easy_init", what, api.easy_init);
  shared_library::resolve(library, "curl_easy_setopt", what, api.easy_setopt);
  shared_library::resolve(library, "curl_easy_perform", what, api.easy_perform);
  shared_library::resolve(library, "curl_easy_getinfo", what, api.easy_getinfo);
  shared_library::resolve(library, "curl_easy_cleanup", what, api.easy_cleanup);
  shared_library::resolve(library, "curl_easy_strerror", what, api.easy_strerror);
  shared_library::resolve(library, "curl_slist_append", what, api.slist_append);
  shared_library::resolve(library, "curl_slist_free_all", what, api.slist_free_all);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Unavailable("The HTTP client library could not start.");
  return api;
}

// Loaded on first use; a failed load is tried again by the next request.
const Curl& curl() {
  static const Curl api = load();
  return api;
}

using Kind = FetchFailure::Kind;

struct Exchange {
  ClientResponse response;
  std::size_t max_bytes = 0;
  bool too_large = false;
  bool keep_truncated = false;
  std::function<bool(int, const Headers&)> want_body;
  std::function<bool(std::string_view)> on_data;
  std::function<bool()> cancelled;
  std::chrono::milliseconds stall{0};
  int status = 0;          // of the answer whose head is being read
  bool head_only = false;  // want_body declined the body: the exchange ended after the head
  bool stopped = false;    // on_data or cancelled ended the exchange
  bool stalled = false;    // nothing moved for longer than `stall`
  curl_off_t moved = -1;   // bytes sent and received when last looked at
  std::chrono::steady_clock::time_point last_move;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (exchange.on_data) {
    if (exchange.on_data(std::string_view(data, length))) return length;
    exchange.stopped = true;
    return 0;  // ends the transfer
  }
  if (exchange.response.body.size() + length > exchange.max_bytes) {
    exchange.too_large = true;
    if (exchange.keep_truncated) exchange.response.body.append(data, exchange.max_bytes - exchange.response.body.size());
    return 0;  // ends the transfer
  }
  exchange.response.body.append(data, length);
  return length;
}

std::string trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  auto& headers = exchange.response.headers;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers = {};  // a new answer after a redirect or an interim status
    const std::size_t space = line.find(' ');
    exchange.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (trimmed(line).empty()) {
    // The end of a head; an interim (1xx) answer is followed by the real one.
    if (exchange.status >= 200 && exchange.want_body && !exchange.want_body(exchange.status, headers)) {
      exchange.head_only = true;
      return 0;  // ends the transfer before the body
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

// Called by libcurl about once a second or more often, whatever the connection does.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.cancelled && exchange.cancelled()) {
    exchange.stopped = true;
    return 1;
  }
  if (exchange.stall.count() == 0) return 0;
  auto now = std::chrono::steady_clock::now();
  if (received + sent != exchange.moved) {
    exchange.moved = received + sent;
    exchange.last_move = now;
  } else if (now - exchange.last_move > exchange.stall) {
    exchange.stalled = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

using List = std::unique_ptr<curl_slist, ListDeleter>;

void append(List& list, const std::string& line) {
  curl_slist* grown = curl().slist_append(list.get(), line.c_str());
  if (!grown) throw Unavailable("The HTTP request could not be prepared.");
  list.release();
  list.reset(grown);
}

List header_list(const Headers& headers, bool bare) {
  List list;
  // An answer to "Expect: 100-continue" would only delay the body.
  append(list, "Expect:");
  // "Name:" with nothing after it withdraws a header the client would add.
  if (bare)
    for (const char* name : {"Accept", "Content-Type"})
      if (!headers.get(name)) append(list, std::string(name) + ":");
  for (const auto& [name, value] : headers.fields()) {
    if ((name + value).find_first_of("\r\n") != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      throw UserError("An HTTP request header holds a line break.");
    }
    append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  return list;
}

void set_method(const Curl& api, CURL* handle, const ClientRequest& request) {
  const bool plain = request.method == "GET" || request.method == "HEAD" || request.method == "POST";
  if (request.method == "HEAD") api.easy_setopt(handle, CURLOPT_NOBODY, 1L);
  // A custom method stays the same through redirects, so the standard ones are never set that way.
  if (!plain) api.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  const bool sized = request.method == "POST" || (request.bare && (request.method == "PUT" || request.method == "PATCH"));
  if (sized || (!plain && !request.body.empty())) {
    api.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
}

// Whether the exchange failed before any byte of the request was sent.
bool unsent(CURLcode result) {
  return result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY ||
         result == CURLE_COULDNT_CONNECT || result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION;
}

}  // namespace

ClientResponse fetch(const ClientRequest& request) {
  const Curl& api = curl();
  std::unique_ptr<CURL, CurlDeleter> owned(api.easy_init());
  if (!owned) throw Unavailable("The HTTP request could not be prepared.");
  CURL* handle = owned.get();
  Exchange exchange;
  exchange.max_bytes = request.max_bytes;
  exchange.keep_truncated = request.keep_truncated;
  exchange.want_body = request.want_body;
  exchange.on_data = request.on_data;
  exchange.cancelled = request.cancelled;
  exchange.stall = request.stall_timeout;
  exchange.last_move = std::chrono::steady_clock::now();
  const auto headers = header_list(request.headers, request.bare);
  List connect_to;
  for (const auto& entry : request.connect_to) append(connect_to, entry);

  api.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(handle, CURLOPT_PROXY, "");  // never a proxy from the environment
  api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  api.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  api.easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  api.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  api.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  api.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) api.easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
  if (!request.ca_file.empty()) api.easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
  api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  api.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  if (exchange.cancelled || exchange.stall.count() > 0) {
    api.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    api.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  if (exchange.stall.count() > 0)
    api.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(exchange.stall.count()));
  set_method(api, handle, request);

  const CURLcode result = api.easy_perform(handle);
  exchange.response.truncated = exchange.too_large && request.keep_truncated;
  if (exchange.too_large && !request.keep_truncated) {
    throw FetchFailure(Kind::too_large,
                       "The HTTP answer is larger than " + std::to_string(request.max_bytes) + " bytes.");
  }
  if (exchange.stalled)
    throw FetchFailure(Kind::timeout, "The HTTP exchange stalled for longer than " +
                                          std::to_string(request.stall_timeout.count()) + " ms.");
  if (result == CURLE_OPERATION_TIMEDOUT) {
    throw FetchFailure(Kind::timeout,
                       "The HTTP request timed out after " + std::to_string(request.timeout.count()) + " ms.");
  }
  if (exchange.stopped) throw FetchFailure(Kind::stopped, "The HTTP exchange was stopped by its reader.");
  // A kept prefix or a declined body ends the transfer on purpose: the answer's status and headers are complete.
  if (result != CURLE_OK && !exchange.response.truncated && !exchange.head_only) {
    throw FetchFailure(Kind::failed, std::string("The HTTP request failed: ") + api.easy_strerror(result) + ".",
                       unsent(result));
  }
  long status = 0;
  api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  char* last_url = nullptr;
  api.easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &last_url);
  exchange.response.status = static_cast<int>(status);
  exchange.response.url = last_url ? last_url : request.url;
  return std::move(exchange.response);
}

}  // namespace quorvel::platform::http
