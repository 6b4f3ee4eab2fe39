#include "utility/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/http_server.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "platform/session_process.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace orvane::utility::updater {

namespace {

// ---- Manifest records as read: the two maps are kept as their JSON objects
// and read entry by entry, so a repeated key keeps its last value.

struct RawObject {
  const strict_json::Node* node = nullptr;
};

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

// ---- Texts

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// ---- SHA-256 over pieces

class Sha256 {
 public:
  Sha256() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // 64 lower-case hex digits.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return crypto::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

constexpr std::string_view DIGEST_MISMATCH = "the installer does not match the SHA-256 in the manifest";

// ---- Files

// Creates the download folder owner-only, and makes one of ours owner-only
// when it is not: a package there is run with our rights, so no other user
// may change it. A folder of another user, or anything else at its place, is
// refused with what to do about it.
Status prepare_download_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(platform::os_message(ec.value()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::os_message(errno));
  constexpr std::string_view REMOVE_IT = "; remove it and try again, a private folder is then made in its place";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(platform::os_message(errno));
  if (S_ISLNK(st.st_mode)) return fail("it is a link" + std::string(REMOVE_IT));
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder" + std::string(REMOVE_IT));
  // The folder as opened (never through a link) is the one whose owner and mode count.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_message(errno));
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(platform::os_message(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = fail("it belongs to another user; remove it, or give it to this user with access for its owner "
                  "only, and try again");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = fail("other users have access to it and it cannot be made private: " + platform::os_message(errno));
  }
  ::close(fd);
  return result;
}

// The package file being written: closed when it goes away, and deleted then
// unless kept.
class PackageFile {
 public:
  PackageFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PackageFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Writes all of `bytes`; the error is the system's text.
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(platform::os_message(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status close() {
    if (fd_ < 0) return {};
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return fail(platform::os_message(errno));
    return {};
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

// Hashes the package file once more and compares it with the manifest.
Status verify_package(const std::filesystem::path& path, const AvailableUpdate& update) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("failed to read the installer: " + platform::os_message(errno));
  Sha256 hash;
  std::uint64_t total = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail("failed to read the installer: " + platform::os_message(error));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (total != update.size || hash.hex() != to_lower_ascii(update.sha256)) return fail(std::string(DIGEST_MISMATCH));
  return {};
}

// Deletes what is at `path` (a file, never a folder); true when nothing is left there.
bool free_name(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return ::unlink(path.c_str()) == 0;
}

std::string installer_program() {
  const char* configured = std::getenv(std::string(INSTALLER_PROGRAM_VARIABLE).c_str());
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(DEFAULT_INSTALLER_PROGRAM);
}

// Starts the installer on the package, detached from our console.
std::expected<platform::ChildProcess, std::string> launch_installer(const std::filesystem::path& package) {
  auto started = platform::start_in_new_session(installer_program(), {"/i", package.string(), "/passive", "/norestart"});
  if (!started) return std::unexpected("failed to start the installer: " + started.error());
  return std::move(*started);
}

}  // namespace

// ---- Shared state

struct UpdaterState {
  mutable std::mutex mutex;
  mutable std::condition_variable settled;
  InstallStatus status;
  int installations = 0;  // under way: counted from apply's start to its end
  std::atomic<bool> in_progress{false};

  void finish_installation() {
    {
      std::lock_guard lock(mutex);
      --installations;
    }
    settled.notify_all();
  }
  void set_status(InstallStatus next) {
    std::lock_guard lock(mutex);
    status = std::move(next);
  }
};

namespace {

// Body of the thread that waits for a started installer.
void wait_for_installer(std::shared_ptr<UpdaterState> state, platform::ChildProcess installer, std::string version,
                        std::filesystem::path program, std::filesystem::path aside) {
  auto exit = installer.wait();
  Result<bool> outcome = !exit          ? fail("could not wait for the installer: " + exit.error().message)
                         : exit->code ? installer_outcome(*exit->code)
                                      : fail("the installer was ended by " + exit->to_string());
  restore_if_missing(program, aside);
  if (outcome) {
    state->set_status({"installed", version, std::nullopt, *outcome});
  } else {
    state->set_status({"failed", version, outcome.error().message, false});
    state->in_progress = false;
  }
  state->finish_installation();
}

}  // namespace

// ---- Manifest and selection

Result<Manifest> read_manifest(std::string_view body) {
  auto root = strict_json::parse(body);
  if (!root) return fail(root.error().text());
  // Every record of the manifest is an object; an array of its fields is not one.
  constexpr strict_json::RecordForm objects_only{.allow_array = false};
  auto top = strict_json::read_record<ManifestRecord>(body, *root, objects_only);
  if (!top) return fail(top.error().text());
  Manifest manifest{top->format, top->released_at.value, {}};
  for (const auto& [product_key, product_node] : top->products.node->members) {
    auto release = strict_json::read_record<ReleaseRecord>(body, product_node, objects_only);
    if (!release) return fail(release.error().text());
    ProductRelease product{release->version, {}, release->notes_url, release->security.value};
    for (const auto& [platform_key, package_node] : release->packages.node->members) {
      auto package = strict_json::read_record<Package>(body, package_node, objects_only);
      if (!package) return fail(package.error().text());
      product.packages[platform_key] = std::move(*package);
    }
    manifest.products[product_key] = std::move(product);
  }
  return manifest;
}

std::string manifest_url() {
  return "https://" + std::string(UPDATE_HOST) + "/update/" + std::string(PRODUCT_KEY) + "/manifest.json";
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  std::uint64_t parts[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || part.front() < '0' || part.front() > '9') return std::nullopt;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  }
  return Version{parts[0], parts[1], parts[2]};
}

Status validate_package_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return fail("the installer URL is not HTTPS");
  std::string_view rest = url.substr(scheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host != UPDATE_HOST) return fail("the installer URL is not on " + std::string(UPDATE_HOST));
  return {};
}

Result<FetchResult> select_update(std::string_view body, std::string_view current_version,
                                  std::string_view platform_key) {
  auto manifest = read_manifest(body);
  if (!manifest) return fail("the manifest cannot be parsed: " + manifest.error().message);
  if (manifest->format != 1) return fail("unsupported manifest format " + std::to_string(manifest->format));
  auto product = manifest->products.find(std::string(PRODUCT_KEY));
  if (product == manifest->products.end()) return FetchResult{};
  const ProductRelease& release = product->second;
  auto latest = parse_version(release.version);
  if (!latest) return fail("the manifest has an invalid version '" + release.version + "'");
  FetchResult result{release.version, std::nullopt};
  auto current = parse_version(current_version);
  auto package = release.packages.find(std::string(platform_key));
  if ((current && *latest <= *current) || package == release.packages.end()) return result;
  if (auto ok = validate_package_url(package->second.url); !ok) return std::unexpected(ok.error());
  if (!is_hex_digest(package->second.sha256)) return fail("the manifest has an invalid SHA-256");
  if (package->second.size < 1 || package->second.size > MAX_PACKAGE_SIZE) {
    return fail("the manifest has an invalid installer size");
  }
  std::optional<std::string> notes;
  if (release.notes_url && validate_package_url(*release.notes_url)) notes = release.notes_url;
  result.update = AvailableUpdate{release.version,        package->second.url, package->second.sha256,
                                  package->second.size, std::move(notes),    release.security};
  return result;
}

// ---- Status records

nlohmann::ordered_json InstallStatus::to_json() const {
  nlohmann::ordered_json out;
  out["state"] = state;
  out["version"] = optional_json(version);
  out["error"] = optional_json(error);
  out["reboot_required"] = reboot_required;
  return out;
}

nlohmann::ordered_json UpdateStatus::to_json() const {
  nlohmann::ordered_json out;
  out["current_version"] = current_version;
  out["latest_version"] = optional_json(latest_version);
  out["update_available"] = update_available;
  out["security"] = security;
  out["notes_url"] = optional_json(notes_url);
  out["package_size"] = package_size ? nlohmann::ordered_json(*package_size) : nlohmann::ordered_json(nullptr);
  out["error"] = optional_json(error);
  out["install"] = install.to_json();
  return out;
}

// ---- Pieces of the installation

std::filesystem::path updates_dir() { return platform::data_directory() / "updates"; }

std::string package_file_name(std::string_view url) {
  std::string_view last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  last = last.substr(0, last.find_first_of("?#"));
  std::string name;
  for (std::size_t i = 0; i < last.size(); ++i) {
    char c = last[i];
    if (last.substr(i).starts_with("%20")) {
      name.push_back(' ');
      i += 2;
      continue;
    }
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '-' || c == '.' || c == '_';
    if (kept) name.push_back(c);
  }
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) return std::string(DEFAULT_PACKAGE_NAME);
  return name;
}

Result<bool> installer_outcome(std::int32_t exit_code) {
  if (exit_code == 0) return false;
  if (exit_code == 1641 || exit_code == 3010) return true;
  return fail("the installer exited with code " + std::to_string(exit_code));
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail(program.string() + " has no usable file name");
  std::optional<std::filesystem::path> target;
  if (auto first = program.parent_path() / (name + ".old"); free_name(first)) target = first;
  for (int i = 1; !target && i <= 99; ++i) {
    auto candidate = program.parent_path() / (name + "." + std::to_string(i) + ".old");
    if (free_name(candidate)) target = candidate;
  }
  if (!target) return fail("failed to move " + program.string() + " aside");
  // A second link, not a rename: the program's path keeps its file until the
  // installer puts a new one there, so whatever happens to this process during
  // the installation, a runnable program stays in place.
  if (::link(program.c_str(), target->c_str()) != 0) {
    return fail("failed to move " + program.string() + " aside: " + platform::os_message(errno));
  }
  return *target;
}

void restore_if_missing(const std::filesystem::path& program, const std::filesystem::path& aside) {
  struct stat at_path {};
  if (::lstat(program.c_str(), &at_path) != 0) {
    std::error_code ignored;
    std::filesystem::rename(aside, program, ignored);
    return;
  }
  // Still the program that was set aside: the copy aside is not needed.
  struct stat set_aside {};
  if (::lstat(aside.c_str(), &set_aside) == 0 && set_aside.st_dev == at_path.st_dev &&
      set_aside.st_ino == at_path.st_ino) {
    ::unlink(aside.c_str());
  }
}

bool is_set_aside_name(std::string_view name, std::string_view program_name) {
  if (!name.starts_with(program_name)) return false;
  std::string_view rest = name.substr(program_name.size());
  if (rest == ".old") return true;
  if (!rest.starts_with('.') || !rest.ends_with(".old")) return false;
  std::string_view number = rest.substr(1, rest.size() - 5);
  if (number.empty() || number.size() > 2 || number.front() == '0') return false;
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void remove_set_aside_programs(const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  if (name.empty() || !is_valid_utf8(name) || !program.has_parent_path()) return;
  std::error_code ec;
  std::filesystem::directory_iterator entries(program.parent_path(), ec);
  if (ec) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_set_aside_name(it->path().filename().string(), name)) ::unlink(it->path().c_str());
  }
}

void remove_set_aside_programs() {
  auto program = platform::executable_path();
  if (program) remove_set_aside_programs(*program);
}

// ---- The updater

Updater::Updater(UpdaterOptions options) : state_(std::make_shared<UpdaterState>()), options_(std::move(options)) {}

Result<FetchResult> Updater::fetch_update(const Abandoned& abandoned) const {
  auto client = http_client();
  if (!client) return std::unexpected(client.error());
  auto body = fetch_small(*client, manifest_url(), MANIFEST_SIZE_LIMIT, options_.manifest_time_limit,
                          options_.stall_limit, options_.manifest_total_limit, abandoned);
  if (!body) return std::unexpected(body.error());
  return select_update(*body, CURRENT_VERSION, PLATFORM_KEY);
}

UpdateStatus Updater::check(const Abandoned& abandoned) const {
  UpdateStatus status;
  status.install = install_status();
  auto fetched = fetch_update(abandoned);
  if (!fetched) {
    status.error = fetched.error().message;
    return status;
  }
  status.latest_version = fetched->latest_version;
  if (const auto& update = fetched->update) {
    status.update_available = true;
    status.security = update->security;
    status.notes_url = update->notes_url;
    status.package_size = update->size;
  }
  return status;
}

Result<std::filesystem::path> Updater::download_package(const AvailableUpdate& update) const {
  if (auto ok = validate_package_url(update.url); !ok) return std::unexpected(ok.error());
  const auto dir = updates_dir();
  if (auto ok = prepare_download_folder(dir); !ok) {
    return fail("failed to create " + dir.string() + ": " + ok.error().message);
  }
  const auto path = dir / package_file_name(update.url);
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("failed to create " + path.string() + ": " + platform::os_message(errno));
  PackageFile file(fd, path);

  auto client = http_client();
  if (!client) return std::unexpected(client.error());
  Sha256 hash;
  std::uint64_t received = 0;
  std::optional<std::string> refusal;
  TransferHooks hooks;
  // The wait for the response head is bounded like the wait for each chunk.
  hooks.head_limit = options_.stall_limit;
  hooks.stall_limit = options_.stall_limit;
  hooks.on_head = [&](unsigned status) {
    if (status >= 200 && status <= 299) return true;
    refusal = "the installer download returned " + http::status_text(status);
    return false;
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > update.size) {
      refusal = "the installer is larger than the manifest says";
      return false;
    }
    hash.update(chunk);
    if (auto written = file.write(chunk); !written) {
      refusal = "failed to write the installer: " + written.error().message;
      return false;
    }
    return true;
  };

  auto result = client->get(update.url, hooks);
  switch (result.end) {
    case TransferResult::End::complete:
      break;
    case TransferResult::End::stopped:
      return fail(*refusal);
    case TransferResult::End::head_timed_out:
    case TransferResult::End::stalled:
    case TransferResult::End::took_too_long:  // (the download sets no overall limit
    case TransferResult::End::abandoned:      // and is never abandoned)
      return fail("the installer download stalled");
    case TransferResult::End::failed:
      if (!result.head_received) return fail("failed to download the installer: " + result.error);
      return fail("the installer download failed: " + result.error);
  }
  if (received != update.size) return fail("the installer is smaller than the manifest says");
  if (hash.hex() != to_lower_ascii(update.sha256)) return fail(std::string(DIGEST_MISMATCH));
  if (auto closed = file.close(); !closed) return fail("failed to write the installer: " + closed.error().message);
  file.keep();
  return path;
}

Result<std::string> Updater::apply(std::string_view requested_version) {
  if (state_->in_progress.exchange(true)) return fail("an update is already in progress");
  {
    std::lock_guard lock(state_->mutex);
    ++state_->installations;
  }
  auto abandon = [&](Error error) -> Result<std::string> {
    state_->in_progress = false;
    state_->finish_installation();
    return std::unexpected(std::move(error));
  };

  auto fetched = fetch_update();
  if (!fetched) return abandon(fetched.error());
  if (!fetched->update) return abandon({"no update is available"});
  const AvailableUpdate& update = *fetched->update;
  if (update.version != requested_version) {
    return abandon({"the available version changed to " + update.version + "; check for updates again"});
  }
  auto package = download_package(update);
  if (!package) return abandon(package.error());

  std::filesystem::path program = options_.program;
  if (program.empty()) {
    auto located = platform::executable_path();
    if (!located) return abandon({"failed to locate this utility: " + located.error().message});
    program = *located;
  }
  auto aside = set_aside(program);
  if (!aside) return abandon(aside.error());
  // The package is checked again right before it runs, after the time spent
  // setting the program aside.
  if (auto verified = verify_package(*package, update); !verified) {
    restore_if_missing(program, *aside);
    return abandon(verified.error());
  }
  auto installer = launch_installer(*package);
  if (!installer) {
    restore_if_missing(program, *aside);
    return abandon({installer.error()});
  }

  set_install_status({"installing", update.version, std::nullopt, false});
  try {
    std::thread(wait_for_installer, state_, std::move(*installer), update.version, program, *aside).detach();
  } catch (const std::system_error&) {
    // No thread to wait on: wait here, so the program is never left aside.
    wait_for_installer(state_, std::move(*installer), update.version, program, *aside);
  }
  return update.version;
}

InstallStatus Updater::install_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

void Updater::set_install_status(InstallStatus status) { state_->set_status(std::move(status)); }

bool Updater::installation_running() const {
  std::lock_guard lock(state_->mutex);
  return state_->installations > 0;
}

void Updater::wait_for_installation() const {
  std::unique_lock lock(state_->mutex);
  state_->settled.wait(lock, [&] { return state_->installations == 0; });
}

Updater& process_updater() {
  static Updater updater;
  return updater;
}

// ---- Routes

http::Response update_check_route(Updater& updater, const Abandoned& abandoned) {
  return http::Response::json(200, updater.check(abandoned).to_json());
}

http::Response update_status_route(Updater& updater) {
  return http::Response::json(200, updater.install_status().to_json());
}

http::Response update_apply_route(const http::Request& request, Updater& updater) {
  auto body = handlers::read_body<UpdateApplyRequest>(request, {.allow_array = false});
  if (!body) return body.error();
  auto version = updater.apply(body->version);
  if (!version) return handlers::error_response(500, version.error().message);
  return handlers::success_response("The installer for version " + *version + " has been started");
}

// ---- Commands

void print_update_status(const UpdateStatus& status, std::ostream& out, std::ostream& err) {
  out << "Current version: " << status.current_version << "\n";
  if (status.error) {
    err << "Update check failed: " << *status.error << "\n";
    return;
  }
  if (!status.latest_version || !status.update_available) {
    out << "This is the latest version.\n";
    return;
  }
  out << "Version " << *status.latest_version << " is available" << (status.security ? " (security update)" : "")
      << ".\n";
  if (status.notes_url) out << "Release notes: " << *status.notes_url << "\n";
  out << "Run 'update-apply' to install it.\n";
}

int run_update_check(Updater& updater, std::ostream& out, std::ostream& err) {
  auto status = updater.check();
  print_update_status(status, out, err);
  return status.error ? 1 : 0;
}

int run_update_check() { return run_update_check(process_updater(), std::cout, std::cerr); }

int update_apply(bool yes, Updater& updater, std::istream& in, std::ostream& out, std::ostream& err) {
  auto status = updater.check();
  print_update_status(status, out, err);
  if (status.error) return 1;
  if (!status.latest_version || !status.update_available) return 0;
  const std::string& version = *status.latest_version;
  if (!yes) {
    out << "Back up the database and configuration before updating the Center.\n";
    out << "Install version " << version
        << " now? The Portal and authentication will be unavailable during the update. [y/N] ";
    out.flush();
    std::string line;
    std::getline(in, line);
    std::string_view answer = trim_unicode_space(line);
    if (answer != "yes" && answer != "y" && answer != "Y") {
      out << "Cancelled.\n";
      return 0;
    }
  }
  out << "Downloading and verifying version " << version << "...\n";
  out.flush();
  auto applied = updater.apply(version);
  if (!applied) {
    err << "Update failed: " << applied.error().message << "\n";
    return 1;
  }
  out << "The installer for version " << *applied << " has been started.\n";
  out.flush();
  // The installer replaces this program: stay until it has ended, so that the
  // program is put back when it left none.
  updater.wait_for_installation();
  auto installed = updater.install_status();
  if (installed.state == "failed") {
    err << "Update failed: " << installed.error.value_or("") << "\n";
    return 1;
  }
  return 0;
}

int update_apply(bool yes) { return update_apply(yes, process_updater(), std::cin, std::cout, std::cerr); }

}  // namespace orvane::utility::updater
