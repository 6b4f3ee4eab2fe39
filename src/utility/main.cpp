/*
 * Hands the arguments to run_main; its result is the exit code.
 */
#include "utility/cli.h"

int main(int argc, char** argv) { return orvane::utility::run_main(argc, argv); }
