// The service control panel: the supervisor service's state as a badge, and
// buttons to start, stop and read it again.
#pragma once

#include <optional>
#include <string>

#include "ui.h"

namespace lumenpane {

struct DaemonStatus {
  std::string state;
  std::string detail;
};

class DaemonManagementPanel : public ui::Component {
 public:
  ui::Node render() override;
  void mounted() override { read_status(); }

 private:
  void read_status(std::function<void()> then = {});
  void act(const char* route, const char* success_key);
  bool running() const { return status_ && status_->state == "running"; }

  std::optional<DaemonStatus> status_;
  bool busy_ = false;
  std::string message_;
  bool message_is_error_ = false;
};

}  // namespace lumenpane
