/*
 * Wraps argv in a string vector and returns program_main's exit code.
 */
#include <string>
#include <vector>

#include "service/service.h"

int main(int argc, char** argv) {
  return orvane::service::program_main(std::vector<std::string>(argv, argv + argc));
}
