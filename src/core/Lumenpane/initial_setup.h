// The initial setup panel: checks the first administrator's login id and
// password and posts them to /api/init-admin; calls `on_complete` once the
// server has created the user.
#pragma once

#include <functional>
#include <string>

#include "ui.h"

namespace lumenpane {

class InitialSetupPanel : public ui::Component {
 public:
  std::function<void()> on_complete;

  ui::Node render() override;

 private:
  void submit();

  std::string login_id_;
  std::string password_;
  std::string confirmation_;
  std::string error_;
  std::string success_;
  bool busy_ = false;
};

}  // namespace lumenpane
