// The update routes of the local API and the update commands of the command line.
#include <iostream>

#include "common/utf8.h"
#include "utility/updater.h"

namespace orvane::utility::updater {

// ---- Routes

http::Response update_check_route(Updater& updater, const Abandoned& abandoned) {
  // Always answers 200 with the check's status as JSON, so a failed check is reported only by what
  // that status carries.
  return http::Response::json(200, updater.check(abandoned).to_json());
}

http::Response update_status_route(Updater& updater) {
  return http::Response::json(200, updater.install_status().to_json());
}

http::Response update_apply_route(const http::Request& request, Updater& updater) {
  // Arrays are refused, and a body that cannot be read ends the route with its own error response.
  auto body = handlers::read_body<UpdateApplyRequest>(request, {.allow_array = false});
  if (!body) return body.error();
  auto version = updater.apply(body->version);
  // Any failure of apply, from the version check to starting the installer, becomes a 500 with its
  // message.
  if (!version) return handlers::error_response(500, version.error().message);
  // Success means the installer was started; it keeps running on a separate thread after the
  // response is sent.
  return handlers::success_response("The installer for version " + *version + " has been started");
}

// ---- Commands

void print_update_status(const UpdateStatus& status, std::ostream& out, std::ostream& err) {
  out << "Current version: " << status.current_version << "\n";
  // A failed check says nothing about availability; only the current version and the error are
  // printed.
  if (status.error) {
    err << "Update check failed: " << *status.error << "\n";
    return;
  }
  // A missing latest version and an update that is not available both read as up to date.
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
  // Only a failed check gives 1; "latest" and "available" both give 0.
  return status.error ? 1 : 0;
}

int run_update_check() { return run_update_check(process_updater(), std::cout, std::cerr); }

int update_apply(bool yes, Updater& updater, std::istream& in, std::ostream& out, std::ostream& err) {
  auto status = updater.check();
  print_update_status(status, out, err);
  if (status.error) return 1;
  // Nothing to install counts as success.
  if (!status.latest_version || !status.update_available) return 0;
  const std::string& version = *status.latest_version;
  if (!yes) {
    out << "Back up the database and configuration before updating the Center.\n";
    out << "Install version " << version
        << " now? The Portal and authentication will be unavailable during the update. [y/N] ";
    out.flush();
    std::string line;
    std::getline(in, line);
    // Only "yes", "y" or "Y" after trimming go ahead. "YES", "n", or an empty line (also what end
    // of input leaves) cancel with exit code 0.
    std::string_view answer = trim_unicode_space(line);
    if (answer != "yes" && answer != "y" && answer != "Y") {
      out << "Cancelled.\n";
      return 0;
    }
  }
  out << "Downloading and verifying version " << version << "...\n";
  out.flush();
  // apply checks again and refuses if the offered version is no longer `version`.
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
  // Read after the wait, so this status is the one the waiting thread set last.
  auto installed = updater.install_status();
  if (installed.state == "failed") {
    // The message may be absent, in which case only the prefix is printed.
    err << "Update failed: " << installed.error.value_or("") << "\n";
    return 1;
  }
  return 0;
}

int update_apply(bool yes) { return update_apply(yes, process_updater(), std::cin, std::cout, std::cerr); }

}  // namespace orvane::utility::updater
