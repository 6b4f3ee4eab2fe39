// The rows of the licence list. The utility (its local server, desktop window
// and this page) and the authorization server are built from this source tree:
// their rows are the third-party components they are built with. For the
// programs delivered beside them only what is known of them here is listed.
#include "licence_groups.h"

#include <array>

namespace lumenpane {
namespace {

constexpr std::array<LicenceRow, 20> utility_rows{{
    {"Boost (Asio, Beast)", "BSL-1.0"},
    {"SQLite", "blessing"},
    {"nlohmann-json", "MIT"},
    {"yaml-cpp", "MIT"},
    {"OpenSSL 3", "Apache-2.0"},
    {"libcurl", "curl"},
    {"zstd", "BSD-3-Clause / GPL-2.0-only"},
    {"zlib", "Zlib"},
    {"brotli", "MIT"},
    {"CLI11", "BSD-3-Clause"},
    {"spdlog", "MIT"},
    {"fmt", "MIT"},
    {"WebKitGTK", "LGPL-2.0-or-later / BSD-2-Clause"},
    {"GTK 3", "LGPL-2.1-or-later"},
    {"Emscripten runtime", "MIT / NCSA"},
    {"LLVM libc++ and libc++abi", "Apache-2.0 WITH LLVM-exception"},
    {"musl libc", "MIT"},
    {"Bootstrap 5.3.0", "MIT"},
    {"Bootstrap Icons 1.10.0", "MIT"},
    {"Noto Sans JP", "OFL-1.1"},
}};

constexpr std::array<LicenceRow, 10> gatehouse_rows{{
    {"Boost (Asio, Beast)", "BSL-1.0"},
    {"SQLite", "blessing"},
    {"nlohmann-json", "MIT"},
    {"yaml-cpp", "MIT"},
    {"OpenSSL 3", "Apache-2.0"},
    {"libcurl", "curl"},
    {"zstd", "BSD-3-Clause / GPL-2.0-only"},
    {"zlib", "Zlib"},
    {"spdlog", "MIT"},
    {"fmt", "MIT"},
}};

constexpr std::array<LicenceRow, 1> quickwit_rows{{
    {"Quickwit", "Apache-2.0"},
}};

// Portal, Passkeep and Waypost are delivered beside these programs; their
// component lists are not known to this source tree.
constexpr std::array<LicenceGroup, 6> groups{{
    {"collapseUtility", "Utility", utility_rows},
    {"collapsePortal", "Portal (Frontend)", {}},
    {"collapseGatehouse", "Gatehouse (Backend)", gatehouse_rows},
    {"collapsePasskeep", "Passkeep", {}},
    {"collapseProxy", "Waypost", {}},
    {"collapseQuickwit", "LogStorage (Quickwit) — Apache-2.0", quickwit_rows},
}};

}  // namespace

std::span<const LicenceGroup> licence_groups() { return groups; }

}  // namespace lumenpane
