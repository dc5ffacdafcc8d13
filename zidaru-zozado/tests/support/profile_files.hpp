// Test helpers for profile files: writing files with exact modes, and snapshots of a directory
// tree that show any change on disk (content, mode, links, link targets, directory changes).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace pomeli::testing {

// Creates or replaces the file with exactly these bytes and this mode.
void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);
std::string read_file(const std::filesystem::path& path);
// Creates one directory with exactly this mode.
void make_dir(const std::filesystem::path& path, mode_t mode = 0700);
mode_t mode_of(const std::filesystem::path& path);
std::size_t open_descriptor_count();

// Every value of every table of a SQLite file, as the SQLite library reads it: a value too long
// for one page is whole here, where the file's own bytes split it across pages.
std::string sqlite_values(const std::filesystem::path& file);

// Everything under a directory, keyed by relative path: type, mode, link count, content or link
// target, and modification times (a directory's changes when an entry is added or removed).
using DirSnapshot = std::map<std::string, std::string>;
DirSnapshot snapshot(const std::filesystem::path& dir);

} // namespace pomeli::testing
