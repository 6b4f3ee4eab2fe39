/*
 * Passes the arguments after the program name to run_gatehouse and returns its result.
 */
#include <string>
#include <vector>

#include "Gatehouse/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::gatehouse::run_gatehouse(args);
}
