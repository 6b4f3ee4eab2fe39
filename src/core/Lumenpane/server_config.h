// The server settings panel: the front end's port, the log retention, the
// source addresses allowed to log in to the portal, and the server
// certificate with its private key.
//
// Save stays disabled until the settings have been loaded: saving the initial
// values would overwrite the configured ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui.h"

namespace lumenpane {

// An unsigned decimal of at most `max`: digits with one optional leading "+".
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);

// The address list of the text field: one entry per line (a carriage return
// before the line feed belongs to it), trimmed, empty lines dropped.
std::vector<std::string> address_lines(std::string_view text);

class ServerConfigPanel : public ui::Component {
 public:
  ui::Node render() override;
  void mounted() override { load(); }

 private:
  void load();
  void save();
  ui::Node certificate_table();

  std::uint16_t port_ = 443;
  std::uint32_t retention_ = 90;
  std::string allowed_ips_;
  bool cert_present_ = false;
  bool key_present_ = false;
  std::optional<std::string> cert_cn_;
  std::optional<std::vector<std::string>> cert_san_;
  std::optional<std::string> cert_valid_from_;
  std::optional<std::string> cert_valid_to_;
  std::optional<std::string> cert_algorithm_;
  std::string cert_pem_;
  std::string key_pem_;
  bool editing_cert_ = false;
  bool loaded_ = false;
  bool saving_ = false;
  std::string result_;
  bool result_is_error_ = false;
};

}  // namespace lumenpane
