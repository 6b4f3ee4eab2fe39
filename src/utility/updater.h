// The utility's updater: it reads the vendor's update manifest, decides whether
// it offers a release newer than this utility for this platform, downloads and
// verifies the installer package, sets the running program aside, starts the
// installer and records its outcome. The update routes of the local API and
// the update commands of the command line are built on it.
//
// Nothing is cached between checks: every check and every installation builds
// a new client and fetches the manifest again.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "common/http_types.h"
#include "common/own_thread.h"
#include "common/record_fields.h"
#include "utility/update_client.h"

#ifndef ORVANE_PLATFORM_KEY
#define ORVANE_PLATFORM_KEY "linux-x64"
#endif

namespace orvane::utility::updater {

// The manifest's key for this build's platform.
inline constexpr std::string_view PLATFORM_KEY = ORVANE_PLATFORM_KEY;
// Largest manifest body taken, and how long its response head may take.
inline constexpr std::size_t MANIFEST_SIZE_LIMIT = 262'144;
inline constexpr std::chrono::seconds MANIFEST_TIME_LIMIT{30};
// The whole manifest transfer, head and body, ends within this time.
inline constexpr std::chrono::seconds MANIFEST_TOTAL_LIMIT{60};
// A download that receives nothing for this long is given up.
inline constexpr std::chrono::seconds STALL_LIMIT{60};
// Accepted package sizes: 1 to MAX_PACKAGE_SIZE bytes.
inline constexpr std::uint64_t MAX_PACKAGE_SIZE = 1'073'741'824;
// Local name of a package whose URL gives no usable name.
inline constexpr std::string_view DEFAULT_PACKAGE_NAME = "orvane-update.pkg";
// The installer: this program on the search path unless the variable names another.
inline constexpr std::string_view DEFAULT_INSTALLER_PROGRAM = "msiexec";
inline constexpr std::string_view INSTALLER_PROGRAM_VARIABLE = "ORVANE_INSTALLER_PROGRAM";
// The failure of a check or an installation that a stop of the utility ended.
inline constexpr std::string_view STOPPING_ERROR = "the update was cancelled because the utility is stopping";

// ---- The manifest

struct Package {
  std::string url;
  std::string sha256;  // 64 hex digits, either case
  std::uint64_t size = 0;
};

struct ProductRelease {
  std::string version;
  std::map<std::string, Package> packages;  // by platform key
  std::optional<std::string> notes_url;
  bool security = false;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string released_at;
  std::map<std::string, ProductRelease> products;  // by product key
};

// Reads a manifest body strictly: a listed key given twice, a missing required
// key, a wrong kind or an out-of-range number is refused (null is taken only for
// `notes_url`); every entry of `products` and of each `packages` is read, and
// within those two objects a repeated key keeps its last value. The error is
// the reader's detail with line and column, naming the record expected on a
// wrong kind ("struct Manifest", "struct ProductRelease", "struct Package").
Result<Manifest> read_manifest(std::string_view body);

// The release that the selection offers.
struct AvailableUpdate {
  std::string version;  // as the manifest holds it, not trimmed
  std::string url;
  std::string sha256;  // case kept
  std::uint64_t size = 0;
  std::optional<std::string> notes_url;  // only when it passes the URL rule
  bool security = false;
};

struct FetchResult {
  std::optional<std::string> latest_version;  // absent when the product is not listed
  std::optional<AvailableUpdate> update;       // present only when newer and valid
};

// "https://" + UPDATE_HOST + "/update/" + PRODUCT_KEY + "/manifest.json".
std::string manifest_url();

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Three dot-separated decimal numbers after trimming white space; each may
// carry one leading "+" and leading zeros. Nothing when the text is invalid.
std::optional<Version> parse_version(std::string_view text);

// The URL rule for packages and release notes: "https://" in lower case, then
// exactly UPDATE_HOST as the host (no port, no user information). Errors:
// "the installer URL is not HTTPS", "the installer URL is not on {host}".
Status validate_package_url(std::string_view url);

// Decides from a manifest body what to offer. Errors: "the manifest cannot be
// parsed: {}", "unsupported manifest format {}", "the manifest has an invalid
// version '{}'", the URL rule's texts, "the manifest has an invalid SHA-256",
// "the manifest has an invalid installer size". Only the package that would be
// offered is checked.
Result<FetchResult> select_update(std::string_view body, std::string_view current_version,
                                  std::string_view platform_key);

// ---- Status records

// The installation state of this process: "idle", "installing", "installed", "failed".
struct InstallStatus {
  std::string state = "idle";
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool reboot_required = false;

  // {"state", "version", "error", "reboot_required"} in that order.
  nlohmann::ordered_json to_json() const;
};

// The report of one check.
struct UpdateStatus {
  std::string current_version{CURRENT_VERSION};
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool security = false;
  std::optional<std::string> notes_url;
  std::optional<std::uint64_t> package_size;
  std::optional<std::string> error;
  InstallStatus install;

  // The keys above in their order; `install` as InstallStatus::to_json.
  nlohmann::ordered_json to_json() const;
};

// ---- Pieces of the installation

// The download folder: the data directory's "updates".
std::filesystem::path updates_dir();

// The local file name for a package URL: the text after the URL's last "/",
// cut at "?" or "#", "%20" made a blank, only A-Z a-z 0-9 blank - . _ kept,
// leading dots removed; DEFAULT_PACKAGE_NAME when nothing is left.
std::string package_file_name(std::string_view url);

// Hashes the package file once more and compares it with the manifest's size
// and digest. Errors: "failed to read the installer: {}", "the installer does
// not match the SHA-256 in the manifest".
Status verify_package(const std::filesystem::path& path, const AvailableUpdate& update);

// The restart flag for an installer exit code 0 (false), 1641 or 3010 (true);
// otherwise "the installer exited with code {}".
Result<bool> installer_outcome(std::int32_t exit_code);

// Keeps `program` as N.old beside it, or when that name is taken by a file
// that cannot be deleted, as the first usable of N.1.old to N.99.old; gives the
// new path. The copy is a second link to the program's file: the program stays
// at its path until the installer replaces it, so no moment of an installation
// (nor the end of this process during one) leaves the path without a program.
// Errors: "{} has no usable file name", "failed to move {} aside", "failed to
// move {} aside: {}".
Result<std::filesystem::path> set_aside(const std::filesystem::path& program);

// Renames `aside` back to `program` when nothing is at `program`; deletes
// `aside` when `program` is still the very file set aside. Never fails.
void restore_if_missing(const std::filesystem::path& program, const std::filesystem::path& aside);

// Whether `name` is one that set_aside gives a program named `program_name`.
bool is_set_aside_name(std::string_view name, std::string_view program_name);

// Deletes the files beside `program` that set_aside made of it (N.old and
// N.1.old to N.99.old); any other file stays. Never fails.
void remove_set_aside_programs(const std::filesystem::path& program);
// The same for the running executable; called once at every start.
void remove_set_aside_programs();

// ---- The updater of one process

struct UpdaterOptions {
  // Time limits of the transfers (shortened only by tests).
  std::chrono::milliseconds manifest_time_limit = MANIFEST_TIME_LIMIT;
  std::chrono::milliseconds manifest_total_limit = MANIFEST_TOTAL_LIMIT;
  std::chrono::milliseconds stall_limit = STALL_LIMIT;
  // The program that an installation sets aside; empty: the running executable.
  std::filesystem::path program{};
};

// The shared state of an updater, also held by the thread that waits for its installer.
struct UpdaterState;

// Asked while the manifest is fetched for a check: true when nobody will read
// the check's report any more (its transfer is then given up).
using handlers::Abandoned;

// Checks and installs. Thread-safe: several checks may run at once and beside
// one installation; a second installation is refused while the first runs and,
// once one has started its installer successfully, until the process ends.
// After stop() every check and installation fails with STOPPING_ERROR.
class Updater {
 public:
  explicit Updater(UpdaterOptions options = {});

  // Fetches the manifest and selects the offered release.
  Result<FetchResult> fetch_update(const Abandoned& abandoned = {}) const;

  // The report of one check; never fails (failures go into `error`).
  UpdateStatus check(const Abandoned& abandoned = {}) const;

  // Downloads the offered package into the download folder, counting and
  // hashing it on the way; gives the verified package's path. A failed
  // download leaves no file. Errors: the URL rule's texts, "failed to create
  // {}: {}", "failed to build the HTTP client: {}", "failed to download the
  // installer: {}", "the installer download returned {}", "the installer
  // download stalled", "the installer download failed: {}", "the installer is
  // larger than the manifest says", "failed to write the installer: {}", "the
  // installer is smaller than the manifest says", "the installer does not
  // match the SHA-256 in the manifest", STOPPING_ERROR.
  Result<std::filesystem::path> download_package(const AvailableUpdate& update) const;

  // Installs `requested_version`, which must be exactly the version offered
  // now: downloads and verifies the package, sets the program aside, verifies
  // the package again and starts the installer; gives the version once the
  // installer runs. A thread then waits for the installer, puts the program
  // back if the installer left none, and records the outcome. Errors, besides
  // the check's and download_package's: "an update is already in progress",
  // "no update is available", "the available version changed to {}; check for
  // updates again", "failed to locate this utility: {}", set_aside's texts,
  // "failed to read the installer: {}", "failed to start the installer: {}",
  // STOPPING_ERROR (no installer is started once stop() was called). The
  // program is back in place before any error is given.
  Result<std::string> apply(std::string_view requested_version);

  // A copy of the install status / a whole replacement of it.
  InstallStatus install_status() const;
  void set_install_status(InstallStatus status);

  // Whether an installation is under way: from the start of apply until it
  // fails or until its installer has ended and the program is back in place.
  // While it is, the process must not end.
  bool installation_running() const;
  // Blocks until no installation is under way.
  void wait_for_installation() const;

  // For the end of the process: a check or download under way gives up its
  // transfer at once (a partial package is removed), an installation that has
  // not started its installer fails, and none starts from now on. Returns at
  // once; safe from any thread and more than once.
  void stop();
  // stop(), then wait_for_installation(): only an installer already running
  // is waited for, and the program put back if it left none.
  void stop_and_wait();

 private:
  // What ends this updater's transfers: set by stop().
  const TransferStop& transfer_stop() const;

  std::shared_ptr<UpdaterState> state_;
  UpdaterOptions options_;
};

// The updater of this process, with the production settings.
Updater& process_updater();

// The threads that the update routes' checks and installations run on (16):
// a transfer holds its thread until it ends or its time limit does.
http::BlockingPool& transfer_threads();

// ---- Routes of the local API

// Body of POST /api/update/apply.
struct UpdateApplyRequest {
  std::string version;
};

// GET /api/update/check: 200 with the UpdateStatus of one check.
http::Response update_check_route(Updater& updater = process_updater(), const Abandoned& abandoned = {});
// GET /api/update/status: 200 with the InstallStatus.
http::Response update_status_route(Updater& updater = process_updater());
// POST /api/update/apply with UpdateApplyRequest: 200 {"success":true,
// "message":"The installer for version {} has been started"} or 500
// {"success":false,"error":<apply's text>}; a body that is not the record is
// answered 400 with a plain-text reason. The answer comes once the installer
// runs or the installation failed.
http::Response update_apply_route(const http::Request& request, Updater& updater = process_updater());

// ---- Commands of the command line

// The report of a check: "Current version: {}" on `out`, then either "Update
// check failed: {}" on `err`, "This is the latest version.", or the offer
// ("Version {} is available{}.", "Release notes: {}", "Run 'update-apply' to
// install it.").
void print_update_status(const UpdateStatus& status, std::ostream& out, std::ostream& err);

// update-check: checks and prints; the exit code is 1 when the check failed, else 0.
int run_update_check(Updater& updater, std::ostream& out, std::ostream& err);
int run_update_check();

// update-apply [--yes]: checks and prints; when an update is offered asks for
// confirmation on `in` (unless `yes`), installs it and waits for the installer.
// Exit code 0 when nothing was to be done, the answer declined or the
// installation succeeded; 1 when the check, the installation or the installer
// failed.
int update_apply(bool yes, Updater& updater, std::istream& in, std::ostream& out, std::ostream& err);
int update_apply(bool yes);

}  // namespace orvane::utility::updater

namespace orvane {
template <>
struct Describe<utility::updater::UpdateApplyRequest> {
  static constexpr std::string_view name = "UpdateApplyRequest";
  static constexpr auto fields = std::make_tuple(field("version", &utility::updater::UpdateApplyRequest::version));
};
}  // namespace orvane
