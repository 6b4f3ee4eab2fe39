// The browser facilities the application uses, reached through the JavaScript
// glue (lumenpane_glue.js): same-origin requests, one-shot timers, local
// storage, the browser's language, the window location, and the event and
// composition hooks of the UI layer.
//
// Callbacks run later on the page's single thread; after each one the UI layer
// renders what changed. Wrap a component's callbacks with its guard() so that
// they do nothing once it is gone.
#pragma once

#include <emscripten/val.h>

#include <functional>
#include <optional>
#include <string>

namespace lumenpane::browser {

struct Response {
  int status = 0;         // HTTP status; 0 when no answer came
  bool answered = false;  // an answer came (status is set)
  bool body_read = false; // its body was read as text into `body`
  std::string body;
  std::string error;      // why no answer came, or why the body could not be read

  bool success() const { return answered && status >= 200 && status <= 299; }
};

// Sends a same-origin request carrying the page's cookies. `content_type`
// empty sends no `Content-Type`; `body` absent sends none.
void request(const std::string& method, const std::string& path, const std::string& content_type,
             const std::optional<std::string>& body, std::function<void(Response)> done);

// Runs `fire` once after `milliseconds`.
void after(int milliseconds, std::function<void()> fire);

// Local storage; absent when storage is not available or has no such item.
std::optional<std::string> storage_get(const std::string& key);
// Stores when it can; failures are not reported.
void storage_set(const std::string& key, const std::string& value);

// The browser's reported language ("" when none).
std::string language();

// Navigates the window to `path`.
void set_location(const std::string& path);

// UI layer hooks: deliver events of `type` on `element` to slot `slot`
// (lumenpane_event), and whether `element` is composing input.
void listen(const emscripten::val& element, const std::string& type, int slot);
bool composing(const emscripten::val& element);

}  // namespace lumenpane::browser
