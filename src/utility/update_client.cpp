/*
 * Performs HTTPS GETs for the updater through libcurl. http_client builds one easy handle with
 * fixed options, and UpdateClient::get runs each GET on it through a private multi handle. Three
 * callbacks share a Progress record: the header and body callbacks pass the status and chunks to
 * the caller's hooks, and the progress callback enforces the head, stall and total time limits and
 * abandonment. TransferStop lets another thread end running transfers by waking their multi
 * handles. fetch_small collects a bounded body and turns each way a transfer ends into an error
 * text.
 */
#include "utility/update_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/http_server.h"

namespace orvane::utility::updater {

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it once however many clients are built.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An empty variable counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Adds the extra authorities to the store that libcurl filled with the system's.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Loads into the store libcurl already filled, so the system authorities still apply. A file
  // that fails to load fails the TLS connection.
  if (X509_STORE_load_file(store, static_cast<const std::string*>(path)->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// The state of one transfer, seen by the three callbacks.
struct Progress {
  CURL* handle;
  const TransferHooks* hooks;
  Clock::time_point started;
  Clock::time_point last_data;
  bool head_received = false;
  // Records which limit or hook ended the transfer. It is set before a callback aborts, so get()
  // can tell its own stop from a network failure.
  std::optional<TransferResult::End> ended_by_us{};
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  std::string_view line(data, size * count);
  // Only the blank line that ends a header block is acted on.
  if (line != "\r\n" && line != "\n") return size * count;
  long code = 0;
  curl_easy_getinfo(p->handle, CURLINFO_RESPONSE_CODE, &code);
  // A 100 Continue block, for example, is skipped, and the head limit keeps running until a final
  // status arrives.
  if (code >= 100 && code < 200) return size * count;  // an interim answer; the final one follows
  p->head_received = true;
  // Starts the stall clock, since on_progress checks the stall limit only after the head.
  p->last_data = Clock::now();
  if (p->hooks->on_head && !p->hooks->on_head(static_cast<unsigned>(code))) {
    p->ended_by_us = TransferResult::End::stopped;
    // Returning anything other than size * count makes libcurl abort the transfer.
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  p->last_data = Clock::now();
  if (p->hooks->on_chunk && !p->hooks->on_chunk(std::string_view(data, size * count))) {
    p->ended_by_us = TransferResult::End::stopped;
    return 0;
  }
  return size * count;
}

// libcurl calls this at least once a second, with or without data.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  const auto now = Clock::now();
  const auto& hooks = *p->hooks;
  // A zero limit turns its check off. The checks run in order, so a transfer with no head that
  // passes both the head and total limits ends as head_timed_out.
  if (!p->head_received && hooks.head_limit.count() > 0 && now - p->started >= hooks.head_limit) {
    p->ended_by_us = TransferResult::End::head_timed_out;
    return 1;
  }
  if (p->head_received && hooks.stall_limit.count() > 0 && now - p->last_data >= hooks.stall_limit) {
    p->ended_by_us = TransferResult::End::stalled;
    return 1;
  }
  if (hooks.total_limit.count() > 0 && now - p->started >= hooks.total_limit) {
    p->ended_by_us = TransferResult::End::took_too_long;
    return 1;
  }
  if (hooks.abandoned && hooks.abandoned()) {
    p->ended_by_us = TransferResult::End::abandoned;
    return 1;
  }
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void TransferStop::set() {
  std::lock_guard lock(mutex_);
  // set_ never resets, so any later watch() refuses and that transfer ends before its first
  // perform.
  set_ = true;
  // Each transfer's wait for its connection wakes up and sees the stop.
  for (void* multi : watching_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

bool TransferStop::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool TransferStop::watch(void* multi) const {
  std::lock_guard lock(mutex_);
  // Registration and the check share one lock, so a set() cannot slip in between them unseen.
  if (set_) return false;
  watching_.push_back(multi);
  return true;
}

void TransferStop::unwatch(void* multi) const {
  std::lock_guard lock(mutex_);
  // get() calls this before destroying its multi handle, so set() never wakes a freed handle.
  std::erase(watching_, multi);
}

struct UpdateClient::Impl {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{nullptr, curl_easy_cleanup};
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  std::string extra_authorities;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

UpdateClient::UpdateClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;

Result<UpdateClient> http_client() {
  global_init_once();
  auto impl = std::make_unique<UpdateClient::Impl>();
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) return fail("failed to build the HTTP client: the client library could not be started");
  CURL* h = impl->handle.get();

  CURLcode rc = CURLE_OK;
  // Stops at the first failing option and keeps its code for the error text. The options forbid
  // redirects, allow only https and verify both the peer and the host name.
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(CONNECT_LIMIT).count()));
  set(CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, impl->error_buffer);
  if (auto target = environment(CONNECT_TO_VARIABLE)) {
    // libcurl keeps this list by pointer, so it lives in impl for the handle's lifetime.
    impl->connect_to.reset(curl_slist_append(nullptr, target->c_str()));
    set(CURLOPT_CONNECT_TO, impl->connect_to.get());
  }
  if (auto authorities = environment(CAINFO_VARIABLE)) {
    // The string sits in impl behind a unique_ptr, so the callback's data pointer stays valid when
    // UpdateClient moves.
    impl->extra_authorities = *authorities;
    set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_authorities);
    set(CURLOPT_SSL_CTX_DATA, &impl->extra_authorities);
  }
  if (rc != CURLE_OK) return fail("failed to build the HTTP client: " + std::string(curl_easy_strerror(rc)));
  return UpdateClient(std::move(impl));
}

TransferResult UpdateClient::get(const std::string& url, const TransferHooks& hooks) {
  CURL* h = impl_->handle.get();
  // progress lives on this frame, so the callback pointers set below are valid only during this
  // call.
  Progress progress{.handle = h, .hooks = &hooks, .started = Clock::now(), .last_data = Clock::now()};
  // Cleared so that a message from an earlier get is not reported again.
  impl_->error_buffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);

  // The transfer runs on a multi handle of its own, so that a stop can wake
  // its wait at once (curl_multi_wakeup) instead of at the next progress call.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return {.end = TransferResult::End::failed, .error = "the transfer could not be started"};
  }
  const TransferStop* stop = hooks.stop;
  // A stop already set means the loop never runs, and the transfer is reported as abandoned.
  bool stopped = stop != nullptr && !stop->watch(multi.get());
  CURLcode rc = CURLE_OK;
  std::optional<std::string> multi_error;
  for (int running = 1; !stopped;) {
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (stop != nullptr && stop->is_set()) {
      stopped = true;
      break;
    }
    // Waits at most 1000 ms; curl_multi_wakeup from TransferStop::set cuts the wait short.
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
  }
  if (stop != nullptr) stop->unwatch(multi.get());
  int left = 0;
  // Takes the final code from the DONE message. It stays CURLE_OK when the loop left without one.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) rc = message->data.result;
  }
  // Detached from multi before multi is cleaned up, so the easy handle can serve the next get.
  curl_multi_remove_handle(multi.get(), h);
  if (stopped && !progress.ended_by_us) progress.ended_by_us = TransferResult::End::abandoned;

  TransferResult result;
  result.head_received = progress.head_received;
  // Our own end comes first, because an abort by callback also leaves a curl error code. Then come
  // multi errors, the easy code and a missing head.
  if (progress.ended_by_us) {
    result.end = *progress.ended_by_us;
  } else if (multi_error) {
    result.end = TransferResult::End::failed;
    result.error = *multi_error;
  } else if (rc != CURLE_OK) {
    result.end = TransferResult::End::failed;
    result.error = impl_->error_buffer[0] != '\0' ? impl_->error_buffer : curl_easy_strerror(rc);
  } else if (!progress.head_received) {
    result.end = TransferResult::End::failed;
    result.error = "the server sent no response";
  }
  return result;
}

Result<std::string> fetch_small(UpdateClient& client, const std::string& url, std::size_t limit,
                                std::chrono::milliseconds head_limit, std::chrono::milliseconds stall_limit,
                                std::chrono::milliseconds total_limit, const std::function<bool()>& abandoned,
                                const TransferStop* stop) {
  std::string body;
  std::optional<std::string> refusal;
  TransferHooks hooks;
  hooks.head_limit = head_limit;
  hooks.stall_limit = stall_limit;
  hooks.total_limit = total_limit;
  hooks.abandoned = abandoned;
  hooks.stop = stop;
  hooks.on_head = [&](unsigned status) {
    // Any 2xx is accepted. A 404 records a refusal and stops the transfer, which gives
    // End::stopped.
    if (status >= 200 && status <= 299) return true;
    refusal = url + " returned " + http::status_text(status);
    return false;
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so the body never exceeds limit: with limit 1000, a 600-byte chunk
    // after 500 bytes stops the transfer.
    if (body.size() + chunk.size() > limit) {
      refusal = url + " is larger than expected";
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto result = client.get(url, hooks);
  const std::string host(UPDATE_HOST);
  switch (result.end) {
    case TransferResult::End::complete:
      return body;
    case TransferResult::End::stopped:
      // End::stopped comes only from these two hooks returning false, and both set refusal first.
      return fail(*refusal);
    case TransferResult::End::head_timed_out:
      return fail("timed out contacting " + host);
    case TransferResult::End::stalled:
      return fail("download failed: the transfer stalled");
    case TransferResult::End::took_too_long:
      // A total limit reached before any head is reported as a contact timeout.
      if (!result.head_received) return fail("timed out contacting " + host);
      // Whole seconds, rounded down: a total limit of 90500 ms reads "90 s".
      return fail("download failed: not complete within " + std::to_string(total_limit.count() / 1000) + " s");
    case TransferResult::End::abandoned:
      return fail("download failed: abandoned");
    case TransferResult::End::failed:
      if (!result.head_received) return fail("failed to contact " + host + ": " + result.error);
      return fail("download failed: " + result.error);
  }
  return fail("download failed");
}

}  // namespace orvane::utility::updater
