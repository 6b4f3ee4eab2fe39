// A program that tells which descriptors it was started with, for the tests of
// the programs our processes start. It writes one line, the numbers of its
// open descriptors in increasing order separated by blanks (e.g. "0 1 2"),
// then a line with its process id:
//   - to the file named by FAKE_DESCRIPTOR_REPORT when that is set (written
//     beside it and renamed into place, so a reader never sees half of it),
//   - else to standard output.
// With FAKE_DESCRIPTOR_STAY=1 it then stays, holding what it inherited, until
// it is killed or two minutes have passed. Its arguments are ignored.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

int main() {
  std::set<int> open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) open.insert(fd);
  }
  ::closedir(dir);

  std::string report;
  for (int fd : open) report += (report.empty() ? "" : " ") + std::to_string(fd);
  report += "\n" + std::to_string(::getpid()) + "\n";
  if (const char* path = std::getenv("FAKE_DESCRIPTOR_REPORT")) {
    const std::string partial = std::string(path) + ".partial";
    std::ofstream(partial) << report;
    std::filesystem::rename(partial, path);
  } else {
    std::cout << report << std::flush;
  }
  if (const char* stay = std::getenv("FAKE_DESCRIPTOR_STAY"); stay != nullptr && std::string(stay) == "1")
    std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
