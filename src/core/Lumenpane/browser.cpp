/*
 * Keeps each pending request and timer callback in a table under a fresh id, asks the JavaScript
 * glue to do the work, and lets the glue call back through the two bound functions with that id.
 * The callback is taken out of its table before it runs, and the UI is flushed afterwards. The
 * remaining functions call the glue directly and return its answer.
 */
#include "browser.h"

#include <emscripten/bind.h>

#include <unordered_map>
#include <utility>

#include "ui.h"

extern "C" void lumenpane_glue_install();

namespace lumenpane::browser {
namespace {

using emscripten::val;

// Installed once on first use; every later call reuses the same glue object.
val& glue() {
  static val g = [] {
    lumenpane_glue_install();
    return val::module_property("lumenpaneGlue");
  }();
  return g;
}

// One counter serves both requests and timers, so an id is never in both tables.
int next_id = 1;
std::unordered_map<int, std::function<void(Response)>>& pending_requests() {
  static std::unordered_map<int, std::function<void(Response)>> m;
  return m;
}
std::unordered_map<int, std::function<void()>>& pending_timers() {
  static std::unordered_map<int, std::function<void()>> m;
  return m;
}

void fetch_done(int id, int status, bool body_read, std::string body, std::string error) {
  auto it = pending_requests().find(id);
  // An id with no entry, such as one already answered, is ignored.
  if (it == pending_requests().end()) return;
  // Moving out and erasing before the call means a request started inside done is added to the
  // table after the finished entry is already gone.
  auto done = std::move(it->second);
  pending_requests().erase(it);
  Response r;
  r.status = status;
  r.answered = status != 0;
  r.body_read = body_read;
  r.body = std::move(body);
  r.error = std::move(error);
  done(std::move(r));
  ui::flush();
}

void timer_fired(int id) {
  auto it = pending_timers().find(id);
  if (it == pending_timers().end()) return;
  auto fire = std::move(it->second);
  pending_timers().erase(it);
  fire();
  ui::flush();
}

}  // namespace

void request(const std::string& method, const std::string& path, const std::string& content_type,
             const std::optional<std::string>& body, std::function<void(Response)> done) {
  const int id = next_id++;
  pending_requests().emplace(id, std::move(done));
  glue().call<void>("request", id, method, path, content_type, body ? val(*body) : val::null());
}

void after(int milliseconds, std::function<void()> fire) {
  const int id = next_id++;
  pending_timers().emplace(id, std::move(fire));
  glue().call<void>("after", id, milliseconds);
}

std::optional<std::string> storage_get(const std::string& key) {
  val v = glue().call<val>("storageGet", key);
  if (!v.isString()) return std::nullopt;
  return v.as<std::string>();
}

void storage_set(const std::string& key, const std::string& value) { glue().call<void>("storageSet", key, value); }

std::string language() { return glue().call<std::string>("language"); }

void set_location(const std::string& path) { glue().call<void>("setLocation", path); }

void listen(const val& element, const std::string& type, int slot) { glue().call<void>("listen", element, type, slot); }

bool composing(const val& element) { return glue().call<bool>("composing", element); }

EMSCRIPTEN_BINDINGS(lumenpane_browser) {
  emscripten::function("lumenpane_fetch_done", &fetch_done);
  emscripten::function("lumenpane_timer", &timer_fired);
}

}  // namespace lumenpane::browser
