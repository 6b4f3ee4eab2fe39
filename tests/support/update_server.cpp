#include "support/update_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/crypto.h"

namespace orvane::test {

namespace {

std::filesystem::path served_path(const std::filesystem::path& root, const std::string& path) {
  // Leading slashes are stripped because joining an absolute path with `/` would replace `root`
  // entirely. For example, "/update/center/manifest.json" becomes
  // root/update/center/manifest.json. A path that is empty or only slashes makes substr throw
  // std::out_of_range.
  return root / path.substr(path.find_first_not_of('/'));
}

}  // namespace

// dir_ is initialized from temp_, so temp_ must stay declared before dir_ in the class.
UpdateServerStandIn::UpdateServerStandIn() : dir_(temp_.path()) {
  std::filesystem::create_directories(dir_ / "root");
  process_ = std::make_unique<Process>(ProcessOptions{
      .program = fakes_dir() / "fake_update_server",
      .args = {"--root", (dir_ / "root").string(), "--ca-file", ca_file().string(), "--port-file",
               (dir_ / "port").string(), "--log", (dir_ / "requests.log").string()},
  });
  auto port = wait_for_port_file(dir_ / "port", std::chrono::seconds(10));
  if (!port) throw std::runtime_error("the update server stand-in did not start: " + process_->stderr_text());
  port_ = *port;
}

std::string UpdateServerStandIn::url(const std::string& path) { return "https://updates.orvane.test" + path; }

void UpdateServerStandIn::put(const std::string& path, const std::string& content) {
  auto file = served_path(dir_ / "root", path);
  std::filesystem::create_directories(file.parent_path());
  write_file(file, content);
}

void UpdateServerStandIn::put_rule(const std::string& path, const std::string& rule, const std::string& content) {
  // A rule is a file beside the served one, with the rule name as suffix. For example, "/x" with
  // "status" becomes "/x.status".
  put(path + "." + rule, content);
}

void UpdateServerStandIn::remove(const std::string& path) {
  std::filesystem::remove(served_path(dir_ / "root", path));
}

void UpdateServerStandIn::publish(const std::string& version, const std::string& package,
                                  std::optional<std::string> sha256, std::optional<std::uint64_t> size, bool security,
                                  std::optional<std::string> notes) {
  // The package is written before the manifest, so a manifest that is read early never names a
  // missing package.
  put(PACKAGE_PATH, package);
  nlohmann::ordered_json center{{"version", version},
                                {"packages",
                                 {{"linux-x64",
                                   {{"url", url(PACKAGE_PATH)},
                                    {"sha256", sha256.value_or(crypto::sha256_hex(package))},
                                    {"size", size.value_or(package.size())}}}}},
                                {"security", security}};
  if (notes) center["notes_url"] = *notes;
  // ordered_json keeps keys in the order they are written here in the served text.
  put(MANIFEST_PATH, nlohmann::ordered_json{{"format", 1}, {"products", {{"center", center}}}}.dump());
}

std::vector<std::string> UpdateServerStandIn::requests() const {
  std::vector<std::string> out;
  // If nothing has been logged yet, the file does not open and the result is empty.
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::map<std::string, std::optional<std::string>> UpdateServerStandIn::environment() const {
  return {{"ORVANE_UPDATE_CONNECT_TO", "updates.orvane.test:443:127.0.0.1:" + std::to_string(port_)},
          {"ORVANE_UPDATE_CAINFO", ca_file().string()}};
}

void UpdateServerStandIn::export_environment() const {
  // Both values are always set in environment(), so dereferencing each optional here holds.
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value->c_str(), 1);
}

std::filesystem::path write_installer_stand_in(const std::filesystem::path& dir, const std::filesystem::path& program,
                                               InstallerBehaviour behaviour) {
  const auto script = dir / "installer.sh";
  std::ofstream out(script);
  out << "#!/bin/sh\n";
  // printf with '%s\n' writes each argument on its own line, which keeps arguments containing
  // spaces apart.
  out << "printf '%s\\n' \"$@\" > '" << (dir / "installer-args").string() << "'\n";
  out << "if [ -e '" << program.string() << "' ]; then seen=present; else seen=absent; fi\n";
  out << "echo $seen > '" << (dir / "installer-saw-program").string() << "'\n";
  // When both flags are set, the removal runs first and the new program is then written.
  if (behaviour.removes_program) out << "rm -f '" << program.string() << "'\n";
  if (behaviour.writes_program) {
    out << "printf 'new program' > '" << program.string() << ".new' && mv -f '" << program.string() << ".new' '"
        << program.string() << "'\n";
  }
  if (behaviour.waits) out << "while [ ! -e '" << (dir / "release").string() << "' ]; do sleep 0.02; done\n";
  out << ": > '" << (dir / "installer-ended").string() << "'\n";
  // For a negative code, the script kills itself with that signal. The following exit line is only
  // reached if the signal does not end the shell.
  if (behaviour.code < 0) out << "kill -" << -behaviour.code << " $$\n";
  out << "exit " << behaviour.code << "\n";
  out.close();
  // The permissions are replaced, not added to: only the owner can read, write and run the script.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

}  // namespace orvane::test
