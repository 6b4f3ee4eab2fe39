// The update manifest: how it is read, and which release it offers.
#include <charconv>
#include <system_error>

#include "common/strict_json.h"
#include "common/utf8.h"
#include "utility/updater.h"

namespace orvane::utility::updater {

namespace {

// ---- Manifest records as read: the two maps are kept as their JSON objects
// and read entry by entry, so a repeated key keeps its last value.

struct RawObject {
  // Points into the parsed tree that read_manifest's root owns, so it is valid only while that
  // tree lives. It stays null until decode accepts an object.
  const strict_json::Node* node = nullptr;
};

// Decoder hook for a RawObject field. It takes only an object node and stores its address. Any
// other kind gives the reader an error text naming what was found, and nullopt means success.
std::optional<std::string> decode(const strict_json::Node& n, RawObject& out) {
  if (n.kind != strict_json::Node::Kind::Object) {
    return "invalid type: " + strict_json::describe(n) + ", expected a map";
  }
  out.node = &n;
  return std::nullopt;
}

struct ReleaseRecord {
  std::string version;
  RawObject packages;
  std::optional<std::string> notes_url;
  strict_json::Defaulted<bool> security;
};

struct ManifestRecord {
  std::uint32_t format = 0;
  strict_json::Defaulted<std::string> released_at;
  RawObject products;
};

}  // namespace
}  // namespace orvane::utility::updater

namespace orvane {
template <>
struct Describe<utility::updater::Package> {
  static constexpr std::string_view name = "Package";
  static constexpr auto fields = std::make_tuple(field("url", &utility::updater::Package::url),
                                                 field("sha256", &utility::updater::Package::sha256),
                                                 field("size", &utility::updater::Package::size));
};
template <>
struct Describe<utility::updater::ReleaseRecord> {
  static constexpr std::string_view name = "ProductRelease";
  static constexpr auto fields = std::make_tuple(field("version", &utility::updater::ReleaseRecord::version),
                                                 field("packages", &utility::updater::ReleaseRecord::packages),
                                                 field("notes_url", &utility::updater::ReleaseRecord::notes_url),
                                                 field("security", &utility::updater::ReleaseRecord::security));
};
template <>
struct Describe<utility::updater::ManifestRecord> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(field("format", &utility::updater::ManifestRecord::format),
                                                 field("released_at", &utility::updater::ManifestRecord::released_at),
                                                 field("products", &utility::updater::ManifestRecord::products));
};
}  // namespace orvane

namespace orvane::utility::updater {

namespace {

// True only for exactly 64 characters, each a hex digit in either case. The case is kept as
// written rather than normalized.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view body) {
  auto root = strict_json::parse(body);
  if (!root) return fail(root.error().text());
  // Every record of the manifest is an object; an array of its fields is not one.
  constexpr strict_json::RecordForm objects_only{.allow_array = false};
  auto top = strict_json::read_record<ManifestRecord>(body, *root, objects_only);
  if (!top) return fail(top.error().text());
  Manifest manifest{top->format, top->released_at.value, {}};
  // Walks the products object in member order. Assigning by key means a repeated product key
  // replaces the earlier entry, and any entry that fails to read as a release fails the whole
  // manifest.
  for (const auto& [product_key, product_node] : top->products.node->members) {
    auto release = strict_json::read_record<ReleaseRecord>(body, product_node, objects_only);
    if (!release) return fail(release.error().text());
    ProductRelease product{release->version, {}, release->notes_url, release->security.value};
    for (const auto& [platform_key, package_node] : release->packages.node->members) {
      auto package = strict_json::read_record<Package>(body, package_node, objects_only);
      if (!package) return fail(package.error().text());
      // Repeated platform keys within one release follow the same rule: the last one wins.
      product.packages[platform_key] = std::move(*package);
    }
    manifest.products[product_key] = std::move(product);
  }
  return manifest;
}

std::string manifest_url() {
  return "https://" + std::string(UPDATE_HOST) + "/update/" + std::string(PRODUCT_KEY) + "/manifest.json";
}

// Trace of "1.02.+3": i=0 takes "1", i=1 takes "02", and i=2 finds no dot and takes "+3", whose
// plus is dropped, giving {1,2,3}.
std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  std::uint64_t parts[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (part.starts_with('+')) part.remove_prefix(1);
    // After at most one plus, the part must start with a digit, so empty parts, "++1" and "-1" are
    // refused.
    if (part.empty() || part.front() < '0' || part.front() > '9') return std::nullopt;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // from_chars reports values beyond uint64 as out of range. A parse that stops short, as in
    // "3a", leaves end before the part's end. Both give nothing.
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  }
  return Version{parts[0], parts[1], parts[2]};
}

Status validate_package_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return fail("the installer URL is not HTTPS");
  std::string_view rest = url.substr(scheme.size());
  // The host runs up to the first '/', '?' or '#', or to the end of the text. It is compared
  // whole, so "host:443" and "user@host" both fail.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host != UPDATE_HOST) return fail("the installer URL is not on " + std::string(UPDATE_HOST));
  return {};
}

Result<FetchResult> select_update(std::string_view body, std::string_view current_version,
                                  std::string_view platform_key) {
  auto manifest = read_manifest(body);
  if (!manifest) return fail("the manifest cannot be parsed: " + manifest.error().message);
  // Only format 1 is understood; any other number fails before the product is looked up.
  if (manifest->format != 1) return fail("unsupported manifest format " + std::to_string(manifest->format));
  auto product = manifest->products.find(std::string(PRODUCT_KEY));
  // An unlisted product is a success with neither latest_version nor update set.
  if (product == manifest->products.end()) return FetchResult{};
  const ProductRelease& release = product->second;
  auto latest = parse_version(release.version);
  if (!latest) return fail("the manifest has an invalid version '" + release.version + "'");
  FetchResult result{release.version, std::nullopt};
  auto current = parse_version(current_version);
  auto package = release.packages.find(std::string(platform_key));
  // If the current version cannot be parsed, the comparison is skipped and the release is offered.
  // With latest "2.0.0" and current "2.0.0", the result carries only latest_version, as it also
  // does when this platform has no package.
  if ((current && *latest <= *current) || package == release.packages.end()) return result;
  // The package is checked only once it would be offered, so a bad entry for another platform
  // never fails a check.
  if (auto ok = validate_package_url(package->second.url); !ok) return std::unexpected(ok.error());
  if (!is_hex_digest(package->second.sha256)) return fail("the manifest has an invalid SHA-256");
  // The size must be from 1 to MAX_PACKAGE_SIZE bytes inclusive, so zero is refused.
  if (package->second.size < 1 || package->second.size > MAX_PACKAGE_SIZE) {
    return fail("the manifest has an invalid installer size");
  }
  std::optional<std::string> notes;
  // A notes URL that breaks the URL rule is dropped and does not fail the selection.
  if (release.notes_url && validate_package_url(*release.notes_url)) notes = release.notes_url;
  result.update = AvailableUpdate{release.version,        package->second.url, package->second.sha256,
                                  package->second.size, std::move(notes),    release.security};
  return result;
}

}  // namespace orvane::utility::updater
