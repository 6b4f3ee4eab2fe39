#include "common/shared_config.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/shared_config_yaml.h"
#include "platform/file_replace.h"

namespace orvane::config {

using namespace yaml_reading;

namespace {

// ---------------------------------------------------------------------------
// Rewriting

constexpr int MAX_DEPTH = 256;
// Most nodes a document may hold once its aliases are expanded, for the check
// and for the writer (which writes aliases out in full).
constexpr std::size_t MAX_DOCUMENT_NODES = 1'000'000;

// A value kept for each node of one parsed tree. An alias is the very node it
// names, so it finds the value stored for its anchor.
template <class T>
class PerNode {
 public:
  T* find(const YAML::Node& node) {
    auto bucket = buckets_.find(node.Mark().pos);
    if (bucket == buckets_.end()) return nullptr;
    for (auto& [known, value] : bucket->second) {
      if (known.is(node)) return &value;
    }
    return nullptr;
  }
  void set(const YAML::Node& node, T value) {
    if (T* known = find(node)) {
      *known = std::move(value);
    } else {
      buckets_[node.Mark().pos].emplace_back(node, std::move(value));
    }
  }

 private:
  // By position in the source: nodes rarely share one.
  std::unordered_map<int, std::vector<std::pair<YAML::Node, T>>> buckets_;
};

// Refuses a mapping that holds one key twice, anywhere in the document, and a
// document whose aliases expand it beyond MAX_DOCUMENT_NODES values. The
// answer is that of a walk through the expanded document, but a collection
// that was already walked at the same or a smaller depth (through another
// alias) is counted without being walked again: a few lines of aliases that
// name each other cost about as much as their own text.
class UniqueKeyCheck {
 public:
  explicit UniqueKeyCheck(std::string_view source) : source_(source) {}

  Status run(const YAML::Node& root) { return check(root, "", 0); }

 private:
  struct Walked {
    int depth = 0;
    std::size_t nodes = 0;  // values in it, itself included
  };

  Status count(std::size_t nodes) {
    visited_ += nodes;
    if (visited_ > MAX_DOCUMENT_NODES) {
      return fail(fmt::format("the document is too large: its aliases expand it beyond {} values",
                              MAX_DOCUMENT_NODES));
    }
    return {};
  }

  Status check(const YAML::Node& node, const std::string& path, int depth) {
    if (depth > MAX_DEPTH) return fail(located(path, node.Mark(), "nesting is too deep"));
    const bool collection = node.IsSequence() || node.IsMap();
    if (collection) {
      // Deeper nesting can only fail where a shallower walk passed.
      if (const Walked* walked = walked_.find(node); walked != nullptr && walked->depth >= depth) {
        return count(walked->nodes);
      }
    }
    const std::size_t before = visited_;
    if (auto counted = count(1); !counted) return counted;
    if (node.IsSequence()) {
      std::size_t index = 0;
      for (const YAML::Node& item : node) {
        std::string child = fmt::format("{}[{}]", path, index++);
        if (auto status = check(item, child, depth + 1); !status) return status;
      }
    } else if (node.IsMap()) {
      std::set<std::string> keys;
      for (const auto entry : node) {
        const YAML::Node key = entry.first;
        std::string child = path;
        if (key.IsScalar() || key.IsNull()) {
          std::string text = key.IsNull() ? std::string(null_text(key, source_)) : key.Scalar();
          if (!keys.insert(text).second) {
            return fail(located(path, key.Mark(), fmt::format("duplicate entry with key {}", quoted_text(text))));
          }
          child = path.empty() ? text : fmt::format("{}.{}", path, text);
        }
        if (auto status = check(entry.second, child, depth + 1); !status) return status;
      }
    }
    if (collection) walked_.set(node, {depth, visited_ - before});
    return {};
  }

  std::string_view source_;
  std::size_t visited_ = 0;
  PerNode<Walked> walked_;
};

class TreeWriter {
 public:
  explicit TreeWriter(std::string_view source) : source_(source) {}

  Status write(const YAML::Node& node, YAML::Emitter& out, int depth = 0) {
    if (depth > MAX_DEPTH) return fail("nesting is too deep");
    if (++written_ > MAX_DOCUMENT_NODES) return fail("document is too large");
    switch (node.Type()) {
      case YAML::NodeType::Map:
        out << YAML::BeginMap;
        for (const auto entry : node) {
          out << YAML::Key;
          if (auto status = write(entry.first, out, depth + 1); !status) return status;
          out << YAML::Value;
          if (auto status = write(entry.second, out, depth + 1); !status) return status;
        }
        out << YAML::EndMap;
        break;
      case YAML::NodeType::Sequence:
        out << YAML::BeginSeq;
        for (const YAML::Node& item : node) {
          if (auto status = write(item, out, depth + 1); !status) return status;
        }
        out << YAML::EndSeq;
        break;
      case YAML::NodeType::Scalar:
        // Plain scalars stay plain; quoted, block and explicitly tagged ones
        // are text and must stay text once written back.
        if (node.Tag() == "?" || node.Tag().empty()) {
          out << node.Scalar();
        } else {
          out << YAML::DoubleQuoted << node.Scalar();
        }
        break;
      default: {
        std::string_view word = null_text(node, source_);
        out.SetNullFormat(word == "null"   ? YAML::LowerNull
                          : word == "Null" ? YAML::CamelNull
                          : word == "NULL" ? YAML::UpperNull
                                           : YAML::TildeNull);
        out << YAML::Null;
        break;
      }
    }
    if (!out.good()) return fail(out.GetLastError());
    return {};
  }

 private:
  std::string_view source_;
  std::size_t written_ = 0;
};

// A new mapping with the entries of `map` in their order (none when `map` is
// absent or null) in which the key `name` holds `value`: an existing key keeps
// its place, a missing one is added at the end. The other entries keep their
// key and value nodes. The tree is never changed in place: an alias is the very
// node it names, so assigning into a shared section or value would change every
// place that names it, while the new mapping takes the old one's place alone.
YAML::Node with_value(const YAML::Node& map, const std::string& name, const YAML::Node& value) {
  YAML::Node copy(YAML::NodeType::Map);
  bool found = false;
  if (map.IsDefined() && map.IsMap()) {
    for (const auto entry : map) {
      const bool named = entry.first.IsScalar() && entry.first.Scalar() == name;
      copy[entry.first] = named ? value : entry.second;
      found = found || named;
    }
  }
  if (!found) copy[name] = value;
  return copy;
}

Status apply_change(YAML::Node& root, const ConfigChange& change) {
  YAML::Node value = change.value;
  if (change.key) {
    const YAML::Node section = std::as_const(root)[change.section];
    if (section.IsDefined() && !section.IsNull() && !section.IsMap()) {
      return fail(fmt::format("section `{}` is not a mapping", change.section));
    }
    // reset() takes the new node; `=` would assign into the caller's node.
    value.reset(with_value(section, *change.key, change.value));
  }
  root.reset(with_value(root, change.section, value));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Rewrite

Result<YAML::Node> parse_config_tree(std::string_view text) {
  const std::string_view source = without_bom(text);
  auto root = load_document(source);
  if (!root) return root;
  if (auto unique = UniqueKeyCheck(source).run(*root); !unique) return std::unexpected(unique.error());
  return root;
}

namespace {

// What a scalar holds as YAML resolves it, looking through a custom tag to
// the value written behind it.
enum class ScalarKind { null, boolean, integer, floating, text };

ScalarKind scalar_kind(const YAML::Node& value, std::string_view source) {
  const std::string& tag = value.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::text;
  if (tag != "?" && !tag.empty()) {
    std::string_view written = written_value(value, without_bom(source));
    if (!written.empty() && std::string_view("\"'|>").find(written[0]) != std::string_view::npos) {
      return ScalarKind::text;
    }
  }
  const std::string& text = value.Scalar();
  for (std::string_view word : {"", "~", "null", "Null", "NULL"}) {
    if (text == word) return ScalarKind::null;
  }
  if (parse_integer(text)) return ScalarKind::integer;
  if (is_boolean(text)) return ScalarKind::boolean;
  if (is_float(text)) return ScalarKind::floating;
  return ScalarKind::text;
}

}  // namespace

std::optional<std::uint64_t> tree_unsigned(const YAML::Node& value, std::string_view source) {
  if (!value.IsScalar() || scalar_kind(value, source) != ScalarKind::integer) return std::nullopt;
  auto integer = parse_integer(value.Scalar());
  if (!integer || integer->overflow || (integer->negative && integer->magnitude != 0)) return std::nullopt;
  return integer->magnitude;
}

std::optional<std::string> tree_text(const YAML::Node& value, std::string_view source) {
  if (!value.IsScalar() || scalar_kind(value, source) != ScalarKind::text) return std::nullopt;
  return value.Scalar();
}

YAML::Node text_value(std::string_view text) {
  YAML::Node node{std::string(text)};
  node.SetTag("!");
  return node;
}

Status rewrite_config(const std::filesystem::path& path, const std::vector<ConfigChange>& changes) {
  auto text = read_config_text(path);
  if (!text) return fail(fmt::format("Failed to read config: {}", text.error().message));
  std::string_view source = without_bom(*text);

  auto parse_failure = [](std::string_view message) {
    return fail(fmt::format("Failed to parse config: {}", message));
  };
  auto loaded = parse_config_tree(source);
  if (!loaded) return parse_failure(loaded.error().message);
  YAML::Node root = *loaded;
  if (root.IsNull()) {
    root = YAML::Node(YAML::NodeType::Map);
  } else if (!root.IsMap()) {
    return parse_failure(located("", root.Mark(), "the document's root is not a mapping"));
  }
  try {
    for (const ConfigChange& change : changes) {
      if (auto applied = apply_change(root, change); !applied) return parse_failure(applied.error().message);
    }
  } catch (const YAML::Exception& e) {
    return parse_failure(e.msg);
  }

  std::string output;
  try {
    YAML::Emitter out;
    if (auto written = TreeWriter(source).write(root, out); !written) {
      return fail(fmt::format("Failed to serialize config: {}", written.error().message));
    }
    output = std::string(out.c_str(), out.size());
    output += '\n';
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("Failed to serialize config: {}", e.msg));
  }

  if (auto replaced = platform::replace_file_contents(path, output); !replaced) {
    return fail(fmt::format("Failed to write config: {}", replaced.error().message));
  }
  return {};
}

}  // namespace orvane::config
