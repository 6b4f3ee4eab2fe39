/*
 * Renders a virtual tree into the page and keeps the two in step. On each flush the root render
 * function builds a fresh tree. reconcile pairs it with the previous tree: nodes that are gone are
 * removed and released, matched nodes are patched in place, and new ones are created. order then
 * moves the resulting page nodes into sequence. Handlers are never attached to elements directly:
 * each element gets a numbered slot, and dispatch (exported to JavaScript) runs the slot's handler
 * and flushes. Component mounted and rendered hooks run only after a pass has finished. All state
 * lives in one lazily created Runtime.
 */
#include "ui.h"

#include <emscripten/bind.h>

#include <algorithm>
#include <unordered_map>

#include "browser.h"

namespace lumenpane::ui {
namespace {

using emscripten::val;

// Holds one element's handlers under its slot number, so a re-render can swap handlers without
// touching page listeners. `listening` makes each event type reach browser::listen at most once
// per slot.
struct Slot {
  std::vector<std::pair<std::string, Handler>> handlers;
  std::vector<std::string> listening;  // event types the element already reports
};

struct Runtime {
  val document = val::global("document");
  // Stays undefined until mount_root sets it.
  val parent = val::undefined();
  std::function<Node()> root_render;
  std::vector<Node> tree;  // the root's current virtual tree (one node)
  std::unordered_map<int, Slot> slots;
  // Starts at 1 because a handler_slot of 0 means the node has no slot.
  int next_slot = 1;
  // Set by Component::changed and mount_root, and cleared at the start of each pass in flush.
  bool dirty = false;
  // True while the tree is being patched; dispatch ignores events and flush returns at once during
  // that time.
  bool rendering = false;
  // Components created or rendered during the current pass, whose hooks flush calls after the pass
  // ends.
  std::vector<Component*> mounted_now;
  std::vector<Component*> rendered_now;
};

Runtime& rt() {
  static Runtime r;
  return r;
}

bool is_live(const val& v) { return !v.isUndefined() && !v.isNull(); }

// Only nodes of equal kind and key can be patched into each other; elements must also share the
// tag, and components must share the type key. Text nodes always match on kind and key, so text
// "a" against text "b" is patched by rewriting the text.
bool same_kind(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.key != b.key) return false;
  switch (a.kind) {
    case Node::Kind::Element:
      return a.tag == b.tag;
    case Node::Kind::Component:
      return a.type == b.type;
    default:
      return true;
  }
}

// An element with no handlers and no earlier slot gets no slot. Otherwise it keeps its old slot,
// so existing page listeners keep reporting, or it draws a new number. The slot's handler list is
// replaced as a whole, so a type dropped from the node stops firing even though its listener
// stays.
void set_handlers(Node& n, int old_slot) {
  auto& r = rt();
  if (n.handlers.empty() && old_slot == 0) return;
  n.handler_slot = old_slot ? old_slot : r.next_slot++;
  Slot& slot = r.slots[n.handler_slot];
  for (const auto& [type, handler] : n.handlers) {
    if (std::find(slot.listening.begin(), slot.listening.end(), type) != slot.listening.end()) continue;
    browser::listen(n.dom, type, n.handler_slot);
    slot.listening.push_back(type);
  }
  slot.handlers = std::move(n.handlers);
  n.handlers.clear();
}

// Drops what the runtime holds for a subtree that leaves the page.
void release(Node& n) {
  if (n.handler_slot) rt().slots.erase(n.handler_slot);
  n.handler_slot = 0;
  // unmounting runs before the children are released, and the instance is destroyed only
  // afterwards. Destroying it drops life_, which makes every guard() callback of that component a
  // no-op.
  if (n.kind == Node::Kind::Component && n.instance) n.instance->unmounting();
  for (auto& c : n.children) release(c);
  if (n.kind == Node::Kind::Component) n.instance.reset();
}

void remove(Node& n) {
  // Only element and text nodes own a page node. Removing an element takes its page subtree with
  // it, so its children are only released. For fragment, memo and component nodes the children are
  // removed one by one.
  if (n.kind == Node::Kind::Element || n.kind == Node::Kind::Text) {
    if (is_live(n.dom)) n.dom.call<void>("remove");
  } else {
    for (auto& c : n.children) remove(c);
  }
  release(n);
}

// The top-level page nodes of a subtree, in order.
void collect(Node& n, std::vector<val>& out) {
  if (n.kind == Node::Kind::Element || n.kind == Node::Kind::Text) {
    out.push_back(n.dom);
    return;
  }
  for (auto& c : n.children) collect(c, out);
}

void reconcile(std::vector<Node>& old, std::vector<Node>& fresh, std::vector<val>& out);

// Puts `wanted` into `parent` in this order starting at `cursor`, moving only
// what is not already in place.
void order(val parent, const std::vector<val>& wanted, val cursor) {
  for (const auto& node : wanted) {
    if (is_live(cursor) && cursor.strictlyEquals(node)) {
      cursor = cursor["nextSibling"];
      continue;
    }
    parent.call<void>("insertBefore", node, is_live(cursor) ? cursor : val::null());
  }
}

void write_value(Node& n, const Node* old) {
  if (!n.value) return;
  // If the virtual value did not change, the field keeps whatever the user typed, even text the
  // state rejected.
  if (old && old->value == n.value) return;
  if (n.dom["value"].as<std::string>() == *n.value) return;
  if (browser::composing(n.dom)) return;
  n.dom.set("value", *n.value);
}

// configure runs before every render, so settings from the parent reach a kept instance too. The
// single rendered child replaces n.children; the previous child is still in the old node for
// reconcile.
void render_component(Node& n) {
  if (n.configure) n.configure(*n.instance);
  n.children.clear();
  n.children.push_back(n.instance->render());
}

// Appends the page nodes of `n` to `out` in order. An element's children are attached to it before
// it reaches the page.
void create(Node& n, std::vector<val>& out) {
  auto& r = rt();
  switch (n.kind) {
    case Node::Kind::Text:
      n.dom = r.document.call<val>("createTextNode", n.tag);
      out.push_back(n.dom);
      return;
    case Node::Kind::Element: {
      n.dom = r.document.call<val>("createElement", n.tag);
      for (const auto& [name, value] : n.attrs) n.dom.call<void>("setAttribute", name, value);
      if (!n.classes.empty()) {
        std::string joined;
        for (const auto& c : n.classes) joined += (joined.empty() ? "" : " ") + c;
        n.dom.call<void>("setAttribute", std::string("class"), joined);
      }
      set_handlers(n, 0);
      std::vector<val> kids;
      for (auto& c : n.children) create(c, kids);
      for (auto& k : kids) n.dom.call<void>("appendChild", k);
      // The value is written only after the children are attached.
      write_value(n, nullptr);
      out.push_back(n.dom);
      return;
    }
    case Node::Kind::Fragment:
      for (auto& c : n.children) create(c, out);
      return;
    case Node::Kind::Memo:
      n.children.clear();
      n.children.push_back(n.build());
      create(n.children.front(), out);
      return;
    case Node::Kind::Component:
      n.instance = n.make();
      render_component(n);
      create(n.children.front(), out);
      // mounted hooks run before rendered hooks in flush, so a new component sees mounted first.
      r.mounted_now.push_back(n.instance.get());
      r.rendered_now.push_back(n.instance.get());
      return;
  }
}

// Diffs only against the old virtual node. An attribute or class that another script sets is left
// alone unless it also appears in one of the two virtual lists.
void patch_element(Node& old, Node& n) {
  n.dom = old.dom;
  auto find = [](const auto& attrs, const std::string& name) {
    return std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
  };
  for (const auto& attr : n.attrs) {
    auto it = find(old.attrs, attr.first);
    if (it == old.attrs.end() || it->second != attr.second) n.dom.call<void>("setAttribute", attr.first, attr.second);
  }
  for (const auto& attr : old.attrs)
    if (find(n.attrs, attr.first) == n.attrs.end()) n.dom.call<void>("removeAttribute", attr.first);
  val list = n.dom["classList"];
  for (const auto& c : old.classes)
    if (std::find(n.classes.begin(), n.classes.end(), c) == n.classes.end()) list.call<void>("remove", c);
  for (const auto& c : n.classes)
    if (std::find(old.classes.begin(), old.classes.end(), c) == old.classes.end()) list.call<void>("add", c);
  set_handlers(n, old.handler_slot);
  // The slot now belongs to `n` alone.
  old.handler_slot = 0;
  std::vector<val> kids;
  reconcile(old.children, n.children, kids);
  order(n.dom, kids, n.dom["firstChild"]);
  write_value(n, &old);
}

// Appends the page nodes of `n` to `out`, reusing the old node's page nodes.
void patch(Node& old, Node& n, std::vector<val>& out) {
  switch (n.kind) {
    case Node::Kind::Text:
      n.dom = old.dom;
      if (old.tag != n.tag) n.dom.set("nodeValue", n.tag);
      out.push_back(n.dom);
      return;
    case Node::Kind::Element:
      patch_element(old, n);
      out.push_back(n.dom);
      return;
    case Node::Kind::Fragment:
      reconcile(old.children, n.children, out);
      return;
    case Node::Kind::Memo:
      // Same deps: the old subtree moves over unchanged and build is never called. Its page nodes
      // are only collected for ordering.
      if (old.deps == n.deps) {
        n.children = std::move(old.children);
        for (auto& c : n.children) collect(c, out);
        return;
      }
      n.children.clear();
      n.children.push_back(n.build());
      reconcile(old.children, n.children, out);
      return;
    case Node::Kind::Component:
      // The instance moves to the new node, so its state survives the re-render.
      n.instance = std::move(old.instance);
      render_component(n);
      reconcile(old.children, n.children, out);
      rt().rendered_now.push_back(n.instance.get());
      return;
  }
}

// Matches `fresh` against `old` (keys first, then position among the unkeyed),
// removes what is gone, patches or creates the rest and lists the resulting
// page nodes in order.
void reconcile(std::vector<Node>& old, std::vector<Node>& fresh, std::vector<val>& out) {
  // A keyed fresh node takes the first unused old node with the same kind, key and tag or type,
  // searching the whole list. An unkeyed fresh node is tried only against the next unkeyed old
  // node. Example: old [div, span] and fresh [span]. The fresh span is compared with the div,
  // fails, and is created anew, while both old nodes are removed.
  std::vector<bool> used(old.size(), false);
  std::vector<int> match(fresh.size(), -1);
  std::vector<std::size_t> unkeyed;
  for (std::size_t j = 0; j < old.size(); ++j)
    if (old[j].key.empty()) unkeyed.push_back(j);
  std::size_t next_unkeyed = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!fresh[i].key.empty()) {
      for (std::size_t j = 0; j < old.size(); ++j) {
        if (!used[j] && same_kind(old[j], fresh[i])) {
          used[j] = true;
          match[i] = static_cast<int>(j);
          break;
        }
      }
    } else if (next_unkeyed < unkeyed.size()) {
      const std::size_t j = unkeyed[next_unkeyed++];
      if (same_kind(old[j], fresh[i])) {
        used[j] = true;
        match[i] = static_cast<int>(j);
      }
    }
  }
  // Removals come first, so unmounting hooks of leaving components run before any new node is
  // created.
  for (std::size_t j = 0; j < old.size(); ++j)
    if (!used[j]) remove(old[j]);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (match[i] >= 0)
      patch(old[static_cast<std::size_t>(match[i])], fresh[i], out);
    else
      create(fresh[i], out);
  }
}

void render_root() {
  auto& r = rt();
  std::vector<val> before;
  // The old top-level page nodes are taken before reconcile removes some of them.
  for (auto& n : r.tree) collect(n, before);
  std::vector<Node> fresh;
  fresh.push_back(r.root_render());
  std::vector<val> wanted;
  reconcile(r.tree, fresh, wanted);
  r.tree = std::move(fresh);
  val cursor = val::null();
  // The first old node still under the parent marks where the tree sat. On the first render
  // nothing is found, and the null cursor appends at the end of the parent.
  for (auto& b : before) {
    if (b["parentNode"].strictlyEquals(r.parent)) {
      cursor = b;
      break;
    }
  }
  order(r.parent, wanted, cursor);
}

// An event for a released slot is dropped. Only the first handler of the matching type runs, and
// flush always follows.
void dispatch(int slot, std::string type, val event) {
  auto& r = rt();
  if (r.rendering) return;
  auto it = r.slots.find(slot);
  if (it == r.slots.end()) return;
  for (const auto& [t, handler] : it->second.handlers) {
    if (t != type) continue;
    // A copy is called so that the function stays alive even if the call replaces or erases the
    // slot's handler list.
    Handler copy = handler;
    copy(event);
    break;
  }
  flush();
}

// Exposes dispatch to JavaScript as lumenpane_event, taking a slot, an event type and an event.
EMSCRIPTEN_BINDINGS(lumenpane_ui) { emscripten::function("lumenpane_event", &dispatch); }

}  // namespace

Node::~Node() = default;

// Splits only at spaces and skips runs of them, so "a  b " gives "a" and "b". Tabs are not
// separators.
Node& Node::cls(std::string_view list) & {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (j > i) classes.emplace_back(list.substr(i, j - i));
    i = j;
  }
  return *this;
}

Node& Node::attr(std::string name, std::string v) & {
  // Duplicate names are kept; on creation the later setAttribute call wins.
  attrs.emplace_back(std::move(name), std::move(v));
  return *this;
}

Node& Node::attr_if(bool present, std::string name, std::string v) & {
  if (present) attrs.emplace_back(std::move(name), std::move(v));
  return *this;
}

Node& Node::prop_value(std::string v) & {
  value = std::move(v);
  return *this;
}

Node& Node::on(std::string type, Handler handler) & {
  // Several handlers of one type may be added, but dispatch runs only the first.
  handlers.emplace_back(std::move(type), std::move(handler));
  return *this;
}

Node& Node::with_key(std::string k) & {
  key = std::move(k);
  return *this;
}

Node& Node::add(Node child) & {
  children.push_back(std::move(child));
  return *this;
}

Node& Node::add(std::string content) & { return add(text(std::move(content))); }

Node h(std::string tag) {
  Node n;
  n.kind = Node::Kind::Element;
  n.tag = std::move(tag);
  return n;
}

// A text node keeps its content in `tag`.
Node text(std::string content) {
  Node n;
  n.kind = Node::Kind::Text;
  n.tag = std::move(content);
  return n;
}

Node fragment(std::vector<Node> children) {
  Node n;
  n.kind = Node::Kind::Fragment;
  n.children = std::move(children);
  return n;
}

Node memo(std::string key, std::string deps, std::function<Node()> build) {
  Node n;
  n.kind = Node::Kind::Memo;
  n.key = std::move(key);
  n.deps = std::move(deps);
  n.build = std::move(build);
  return n;
}

// Only marks the tree dirty; the render happens in the next flush.
void Component::changed() { rt().dirty = true; }

void mount_root(val parent, std::function<Node()> root) {
  auto& r = rt();
  r.parent = std::move(parent);
  r.root_render = std::move(root);
  // Marked dirty so that the flush below runs at least one pass.
  r.dirty = true;
  flush();
}

void flush() {
  auto& r = rt();
  // Nothing happens during a pass or before a root is mounted.
  if (r.rendering || !r.root_render) return;
  // State changed by the hooks of one pass renders again; a component that
  // changes state on every render would loop, so the passes are bounded.
  for (int pass = 0; r.dirty && pass < 16; ++pass) {
    r.dirty = false;
    r.rendering = true;
    r.mounted_now.clear();
    r.rendered_now.clear();
    render_root();
    r.rendering = false;
    // Moved out before the hooks run, so a nested flush inside a hook cannot clear the lists
    // mid-iteration. A pass cut off at 16 leaves dirty set, and the next flush carries on.
    auto mounted = std::move(r.mounted_now);
    auto rendered = std::move(r.rendered_now);
    for (auto* c : mounted) c->mounted();
    for (auto* c : rendered) c->rendered();
  }
}

}  // namespace lumenpane::ui
