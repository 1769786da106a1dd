#pragma once
// Whole-file reads and writes that are safe against crashes: a replaced file
// is written beside the old one, synced, and renamed over it, so a reader
// sees the old or the new content, never part of one.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Writes and syncs a file. `exclusive`: fail when it exists already.
// Errors read "<what>: <system error>".
Result<Unit, std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                     mode_t mode, bool exclusive, std::string_view what);

// Replaces `path` with `bytes` through "<path>.tmp" and a rename.
Result<Unit, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode, std::string_view what);

// The whole file; an error when it cannot be read or is larger than `max_bytes`.
Result<std::string, std::string> read_file(const std::filesystem::path& path, size_t max_bytes,
                                           std::string_view what);

// Syncs a directory, so a rename inside it survives a crash.
void sync_directory(const std::filesystem::path& dir);

}  // namespace base
