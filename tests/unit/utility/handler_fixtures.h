// Helpers shared by the utility's handler tests: JSON requests, answer bodies
// and the systemctl stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http_types.h"
#include "platform/service_control.h"
#include "support/paths.h"

namespace orvane::test {

inline http::Request json_request(std::string body, std::string content_type = "application/json") {
  http::Request request;
  request.method = "POST";
  request.headers.set("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

inline nlohmann::ordered_json body_of(const http::Response& response) {
  return nlohmann::ordered_json::parse(response.body);
}

// Points the service control at the systemctl stand-in, whose state file is
// in a temporary directory; restores the environment afterwards.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(platform::SERVICE_CONTROL_PATH_VARIABLE, (fakes_dir() / "fake_systemctl").c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_STATE", state_path().c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_LOG", (dir_ / "calls.log").c_str(), 1);
    set_state("inactive");
  }
  void TearDown() override {
    ::unsetenv(platform::SERVICE_CONTROL_PATH_VARIABLE);
    ::unsetenv("FAKE_SYSTEMCTL_STATE");
    ::unsetenv("FAKE_SYSTEMCTL_LOG");
  }

  std::filesystem::path state_path() const { return dir_ / "unit.state"; }
  void set_state(const std::string& words) { write_file(state_path(), words + "\n"); }
  std::string state() const { return read_file(state_path()); }
  std::string calls() const { return read_file(dir_ / "calls.log"); }

  TempDir dir_;
};

}  // namespace orvane::test
