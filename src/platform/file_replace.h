// Replacing a file's whole content so that readers never see a partial file.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace orvane::platform {

// Writes `content` to a temporary file in the directory of `path`, flushes it
// to the disk and renames it over `path`, so that `path` holds either its old
// or its new content, never a mix or a truncated file. An existing file keeps
// its permission bits (and owner, where the process may set it); a new file is
// created readable and writable by its owner only. With `FileAccess::owner_only`
// the file ends up readable and writable by its owner only in either case (for
// private keys). A symbolic link at `path` is followed and its target replaced.
// The error text is the system's message.
//
// The temporary file is ".<file name>.tmp-" followed by six characters, next
// to the file, and is readable and writable by its owner only until it takes
// the file's place. A writer killed mid-way leaves it behind: before each
// replacement, such files of the same target that are older than a minute are
// removed (younger ones may belong to a writer that is still at work).
enum class FileAccess { keep, owner_only };
Status replace_file_contents(const std::filesystem::path& path, std::string_view content,
                             FileAccess access = FileAccess::keep);

}  // namespace orvane::platform
