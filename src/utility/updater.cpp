/*
 * Turns the status records into ordered JSON and runs one check. fetch_update builds a client,
 * fetches the manifest within the updater's size and time limits, and hands the body to
 * select_update. check then folds that outcome into an UpdateStatus. The process-wide updater and
 * its transfer pool are also held here, each created on first use.
 */
#include "utility/updater.h"

namespace orvane::utility::updater {

namespace {

// An absent value becomes JSON null, so each key appears in every report whether or not it has a
// value.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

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

// ---- Checks

Result<FetchResult> Updater::fetch_update(const Abandoned& abandoned) const {
  auto client = http_client();
  if (!client) return std::unexpected(client.error());
  auto body = fetch_small(*client, manifest_url(), MANIFEST_SIZE_LIMIT, options_.manifest_time_limit,
                          options_.stall_limit, options_.manifest_total_limit, abandoned, &transfer_stop());
  // A transfer that fails once stop() has been called is reported as STOPPING_ERROR rather than as
  // the transfer's own error.
  if (!body && transfer_stop().is_set()) return fail(std::string(STOPPING_ERROR));
  if (!body) return std::unexpected(body.error());
  return select_update(*body, CURRENT_VERSION, PLATFORM_KEY);
}

UpdateStatus Updater::check(const Abandoned& abandoned) const {
  UpdateStatus status;
  // The install status is read before the fetch, so the report shows the installation state as it
  // was when the check began.
  status.install = install_status();
  auto fetched = fetch_update(abandoned);
  if (!fetched) {
    // On failure only error and install are filled in; latest_version stays absent and
    // update_available stays false.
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

Updater& process_updater() {
  static Updater updater;
  return updater;
}

http::BlockingPool& transfer_threads() {
  // Never destroyed: a transfer may still run while the process ends.
  static auto* threads = new http::BlockingPool(16);
  return *threads;
}

}  // namespace orvane::utility::updater
