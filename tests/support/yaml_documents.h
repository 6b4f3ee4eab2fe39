// YAML documents that tests of the configuration readers share.
#pragma once

#include <string>

namespace orvane::test {

// A mapping of `levels` anchored sequences, each holding `width` aliases of the
// one before (the first holds `width` words): a few lines that expand to
// width^levels words.
std::string alias_bomb(int levels, int width);

}  // namespace orvane::test
