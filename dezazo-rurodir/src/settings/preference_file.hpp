// Reading and replacing the small preference files of the configuration directory
// (settings.json, room-prefs.json). A reader never trusts the file; a writer never leaves a
// half-written one in place of the user's.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pomeli {

// Creates the directory and its missing parents with 0700; directories that exist keep their
// mode. The error is the I/O error's text.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// The whole file when it is a regular file of at most `limit` bytes; nothing otherwise (missing,
// unreadable, a directory or a FIFO, too long). Never waits for a writer.
std::expected<std::string, int> read_preference_file(const std::filesystem::path& path,
                                                     std::size_t limit);

// Replaces `dir`/`name` with `text`: the directory and its missing parents are created (0700),
// the text goes to a temporary file of this writer's own (created exclusively, 0600) beside the
// target, is flushed, renamed over it, and the directory is flushed, so a crash or a power cut
// leaves the old file or the new one, never an empty one. On any failure the temporary file is
// removed and the target is untouched. The error is the failing step's text.
std::expected<void, std::string> replace_preference_file(const std::filesystem::path& dir,
                                                         std::string_view name,
                                                         std::string_view text);

// Appends `text` as a JSON string, written as nlohmann's compact form writes it (UTF-8 as it
// stands, a broken sequence replaced). The preference files are written string by string: a
// document built first would cost a search among its members for every one inserted.
void append_json_string(std::string& out, std::string_view text);

} // namespace pomeli
