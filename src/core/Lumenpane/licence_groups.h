// The software packages of the installation and their licences, in the groups
// the version panel lists. Licence expressions are SPDX identifiers, several
// joined by " / " where a package offers a choice or carries several licences.
#pragma once

#include <span>
#include <string_view>

namespace lumenpane {

struct LicenceRow {
  std::string_view package;
  std::string_view licence;
};

struct LicenceGroup {
  std::string_view id;     // the element id of the group's collapsible part
  std::string_view title;
  std::span<const LicenceRow> rows;
};

std::span<const LicenceGroup> licence_groups();

}  // namespace lumenpane
