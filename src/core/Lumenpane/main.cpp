// Start of the browser UI module: mounts a waiting placeholder on the page's body.
#include <emscripten/val.h>

#include <string>

using emscripten::val;

namespace {

val element(const val& document, const char* tag, const char* classes) {
  val node = document.call<val>("createElement", std::string(tag));
  node.set("className", std::string(classes));
  return node;
}

}  // namespace

int main() {
  val document = val::global("document");
  val container = element(document, "div", "container utility-container");
  container["style"].set("maxWidth", std::string("720px"));
  val wait = element(document, "div", "text-center py-5");
  val spinner = element(document, "div", "spinner-border");
  spinner.call<void>("setAttribute", std::string("role"), std::string("status"));
  wait.call<void>("appendChild", spinner);
  container.call<void>("appendChild", wait);
  document["body"].call<void>("appendChild", container);
  return 0;
}
