/*
 * Builds a YAML mapping whose anchored sequences each alias the previous one, so its expanded size
 * grows as width to the power of levels.
 */
#include "support/yaml_documents.h"

namespace orvane::test {

std::string alias_bomb(int levels, int width) {
  std::string text;
  for (int level = 0; level < levels; ++level) {
    const std::string name = "l" + std::to_string(level);
    text += name + ": &" + name + " [";
    for (int i = 0; i < width; ++i) {
      if (i > 0) text += ", ";
      // For example, levels 2 and width 3 give "l0: &l0 [lol, lol, lol]" then "l1: &l1 [*l0, *l0,
      // *l0]", which expand to 9 words.
      text += level == 0 ? std::string("lol") : "*l" + std::to_string(level - 1);
    }
    text += "]\n";
  }
  return text;
}

}  // namespace orvane::test
