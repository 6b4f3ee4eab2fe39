// The version information panel (version, platform, user manual, licence
// list) and the update panel it holds above its card.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui.h"

namespace lumenpane {

// The code uses the states "installing", "installed" and "failed". An empty state means no install
// is known.
struct InstallStatus {
  std::string state;
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool reboot_required = false;
};

// The answer of /update/check. When `error` is set, the panel shows only the error.
struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool security = false;
  std::optional<std::string> notes_url;
  std::optional<std::string> error;
  InstallStatus install;
};

class UpdatePanel : public ui::Component {
 public:
  ui::Node render() override;
  void mounted() override;
  void rendered() override;

 private:
  void apply(std::string version);
  void poll(std::shared_ptr<bool> stop);
  ui::Node offer();

  // Stays empty until /update/check gives a readable answer.
  std::optional<UpdateStatus> check_;
  InstallStatus install_;
  bool confirming_ = false;
  bool busy_ = false;
  std::optional<std::string> apply_error_;
  // Whether the last rendered() saw "installing"; empty before the first render.
  std::optional<bool> was_installing_;
  // Stop flag of the running poll chain, shared with its callbacks; null when no poll runs.
  std::shared_ptr<bool> stop_poll_;
};

struct VersionData {
  std::string utility_version;
  std::string os;
  std::string arch;
};

class VersionInfoPanel : public ui::Component {
 public:
  ui::Node render() override;
  void mounted() override;

 private:
  VersionData version_;
  bool loading_ = true;
};

}  // namespace lumenpane
