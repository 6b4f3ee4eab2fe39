// Installation: the state shared with the thread that waits for the
// installer, and the steps from the offered release to a running installer.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/session_process.h"
#include "utility/updater.h"

namespace orvane::utility::updater {

namespace {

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
  TransferStop stop;  // set under `mutex`

  // Starts the installer on `package` and records "installing", unless a stop
  // was asked: under `mutex`, so an installer either starts before the stop,
  // which then waits for it, or not at all.
  std::expected<platform::ChildProcess, std::string> start_installer(const std::filesystem::path& package,
                                                                     const std::string& version) {
    std::lock_guard lock(mutex);
    if (stop.is_set()) return std::unexpected(std::string(STOPPING_ERROR));
    auto installer = launch_installer(package);
    if (installer) status = InstallStatus{"installing", version, std::nullopt, false};
    return installer;
  }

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

Result<bool> installer_outcome(std::int32_t exit_code) {
  if (exit_code == 0) return false;
  if (exit_code == 1641 || exit_code == 3010) return true;
  return fail("the installer exited with code " + std::to_string(exit_code));
}

// ---- The installation

Updater::Updater(UpdaterOptions options) : state_(std::make_shared<UpdaterState>()), options_(std::move(options)) {}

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
  auto installer = state_->start_installer(*package, update.version);
  if (!installer) {
    restore_if_missing(program, *aside);
    return abandon({installer.error()});
  }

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

void Updater::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop.set();
}

void Updater::stop_and_wait() {
  stop();
  wait_for_installation();
}

const TransferStop& Updater::transfer_stop() const { return state_->stop; }

}  // namespace orvane::utility::updater
