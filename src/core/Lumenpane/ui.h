// A small UI layer: components render a virtual tree of elements, which is
// patched into the page against the previous virtual tree (never against the
// live page) after every state change.
//
// What the patch leaves alone, on purpose:
// - a class, attribute or style that did not change between the two virtual
//   trees is not touched, so classes that another script toggles on our
//   elements (Bootstrap's `collapsed`, `show`) stay;
// - an element's `value` property is written only when the virtual value
//   changed and differs from what the field holds, and never while the field is
//   composing input, so focus, caret, composition and text that the state did
//   not take (an invalid number) stay in the field;
// - a memo node is built once and kept as long as its dependency text does not
//   change (long static lists are neither rebuilt nor compared).
//
// Children are matched by key when they have one, otherwise by position and
// kind; a component keeps its instance (and state) while its node matches.
// Callbacks of a component (requests, timers) are wrapped by guard(): once the
// component is unmounted they do nothing.
//
// Everything runs on the page's single thread. A render runs after each event,
// answer or timer that marked some state changed (see flush()).
#pragma once

#include <emscripten/val.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenpane::ui {

using Handler = std::function<void(const emscripten::val& event)>;
class Component;

template <class C>
const void* type_key() {
  static const char key = 0;
  return &key;
}

// One node of the virtual tree. Nodes are moved, never copied.
struct Node {
  enum class Kind : unsigned char { Element, Text, Fragment, Component, Memo };

  Kind kind = Kind::Fragment;
  std::string tag;  // element name, or the text of a text node
  std::string key;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::string> classes;
  std::optional<std::string> value;  // the live `value` property of a field
  std::vector<std::pair<std::string, Handler>> handlers;
  std::vector<Node> children;

  // Component nodes: which component, how to make and configure it.
  const void* type = nullptr;
  std::function<std::unique_ptr<Component>()> make;
  std::function<void(Component&)> configure;
  std::unique_ptr<Component> instance;

  // Memo nodes: the subtree is rebuilt only when `deps` changes.
  std::string deps;
  std::function<Node()> build;

  // Set while the node is on the page.
  emscripten::val dom = emscripten::val::undefined();
  int handler_slot = 0;

  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  // Builders. Class lists are split at blanks.
  Node& cls(std::string_view classes) &;
  Node& attr(std::string name, std::string value) &;
  Node& attr_if(bool present, std::string name, std::string value = "") &;
  Node& style(std::string css) & { return attr("style", std::move(css)); }
  Node& prop_value(std::string v) &;
  Node& on(std::string type, Handler handler) &;
  Node& with_key(std::string k) &;
  Node& add(Node child) &;
  Node& add(std::string text) &;
  Node& add(const char* text) & { return add(std::string(text)); }

  Node&& cls(std::string_view c) && { return std::move(cls(c)); }
  Node&& attr(std::string n, std::string v) && { return std::move(attr(std::move(n), std::move(v))); }
  Node&& attr_if(bool p, std::string n, std::string v = "") && {
    return std::move(attr_if(p, std::move(n), std::move(v)));
  }
  Node&& style(std::string css) && { return std::move(style(std::move(css))); }
  Node&& prop_value(std::string v) && { return std::move(prop_value(std::move(v))); }
  Node&& on(std::string t, Handler h) && { return std::move(on(std::move(t), std::move(h))); }
  Node&& with_key(std::string k) && { return std::move(with_key(std::move(k))); }
  Node&& add(Node child) && { return std::move(add(std::move(child))); }
  Node&& add(std::string text) && { return std::move(add(std::move(text))); }
  Node&& add(const char* text) && { return std::move(add(std::string(text))); }
};

Node h(std::string tag);
Node text(std::string content);
Node fragment(std::vector<Node> children = {});
// `deps` names everything the built subtree depends on.
Node memo(std::string key, std::string deps, std::function<Node()> build);

template <class C>
Node component(std::string key, std::function<void(C&)> configure = {}) {
  Node n;
  n.kind = Node::Kind::Component;
  n.key = std::move(key);
  n.type = type_key<C>();
  n.make = [] { return std::unique_ptr<Component>(new C()); };
  if (configure) n.configure = [configure = std::move(configure)](Component& c) { configure(static_cast<C&>(c)); };
  return n;
}

class Component {
 public:
  Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  virtual ~Component() = default;

  virtual Node render() = 0;
  virtual void mounted() {}     // once, after the first render is on the page
  virtual void rendered() {}    // after every render, the first included (after mounted)
  virtual void unmounting() {}  // before the component leaves the page

 protected:
  // Marks the page for a new render (done once the current callback returns).
  void changed();

  // Wraps a callback so that it does nothing once this component is gone.
  template <class F>
  auto guard(F f) {
    return [alive = std::weak_ptr<char>(life_), f = std::move(f)](auto&&... args) mutable {
      if (alive.expired()) return;
      f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<char> life_ = std::make_shared<char>();
};

// Mounts the root component at the end of `parent` and renders it.
template <class C>
void mount(emscripten::val parent);
void mount_root(emscripten::val parent, std::function<Node()> root);

// Renders again while some state is marked changed. Every entry from the page
// (events, answers, timers) ends with it.
void flush();

template <class C>
void mount(emscripten::val parent) {
  mount_root(std::move(parent), [] { return component<C>("root"); });
}

}  // namespace lumenpane::ui
