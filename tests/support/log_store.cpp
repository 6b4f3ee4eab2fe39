#include "support/log_store.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace orvane::test {

std::string access_line_regex(const std::string& method, const std::string& path, const std::string& query,
                              const std::string& user, const std::string& status, std::size_t size) {
  auto quote = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      // Escapes every regular-expression metacharacter, so a path "/a.b" becomes "/a\.b" and
      // matches only itself.
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
      out += c;
    }
    return out;
  };
  // Only the client port changes between runs, so it alone is left as the pattern [0-9]+.
  return quote("method: " + method + ", path: " + path + ", query: " + query + ", user_id: " + user + ", client: ") +
         "127\\.0\\.0\\.1:[0-9]+" + quote(", status_code: " + status + ", response_size: " + std::to_string(size));
}

FakeLogStore::FakeLogStore(std::vector<std::string> extra_args) {
  std::vector<std::string> args = {"--port-file", (dir_ / "port").string(), "--record", (dir_ / "ingest.ndjson").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  ProcessOptions options;
  options.program = fakes_dir() / "fake_log_store";
  options.args = std::move(args);
  process_ = std::make_unique<Process>(std::move(options));
  auto port = wait_for_port_file(dir_ / "port", std::chrono::seconds(10));
  if (!port) throw std::runtime_error("fake_log_store reported no port");
  port_ = *port;
}

std::string FakeLogStore::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeLogStore::raw() const {
  const auto path = dir_ / "ingest.ndjson";
  // A missing file means nothing has arrived yet or clear() has run, so it reads as empty.
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

std::vector<nlohmann::json> FakeLogStore::records() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(raw());
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a malformed line into a discarded value instead of
    // throwing.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

bool FakeLogStore::wait_records(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return records().size() >= count; }, limit);
}

void FakeLogStore::clear() { std::filesystem::remove(dir_ / "ingest.ndjson"); }

}  // namespace orvane::test
