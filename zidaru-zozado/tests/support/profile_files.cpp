// Test helpers for profile files.
#include "zidaru-zozado/tests/support/profile_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pomeli::testing {

// Puts files and directories on disk with exact modes and reads back what is there, so that states
// before and after an action can be compared. A failed write, mkdir or chmod throws, while
// read_file gives an empty string and mode_of gives 0 for a path they cannot read. snapshot takes
// the content of regular files through read_file; it and mode_of use lstat, so a symbolic link is
// described itself and not its target.
void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    // The umask limits the mode of a new file and an existing file keeps its old one, so the mode
    // is set here, once the inner block has closed the stream.
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void make_dir(const std::filesystem::path& path, mode_t mode) {
    // mkdir takes the umask off the mode (0777 under umask 022 gives 0755), and chmod puts the
    // bits back. A directory that already exists makes mkdir fail, so it is never reused.
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make " + path.string());
}

std::string sqlite_values(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> tables;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &list,
                       nullptr);
    while (sqlite3_step(list) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
    // Without this, a check that some text is absent would pass on the empty string of a file with
    // no tables.
    EXPECT_FALSE(tables.empty());
    std::string all;
    for (const auto& table : tables) {
        sqlite3_stmt* rows = nullptr;
        // The table names come from the file's own schema, quoted as identifiers.
        const std::string query = "SELECT * FROM \"" + table + "\"";
        sqlite3_prepare_v2(db, query.c_str(), -1, &rows, nullptr);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(rows); ++column) {
                // SQLite converts a number to text here, so an integer 42 is added as "42". The
                // pointer is fetched before the byte count because this call may do the
                // conversion. NULL and an empty value both come back as a null pointer and leave
                // just the newline.
                const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, column));
                all.append(data ? std::string(data, sqlite3_column_bytes(rows, column)) : "");
                all.push_back('\n');
            }
        }
        sqlite3_finalize(rows);
    }
    sqlite3_close(db);
    return all;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    // The iterator's own descriptor is counted too, in each call alike, so compare two counts and
    // don't read one as exact.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

DirSnapshot snapshot(const std::filesystem::path& dir) {
    DirSnapshot result;
    auto describe = [&](const std::filesystem::path& path, const std::string& key) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return;
        std::ostringstream text;
        text << "mode=" << std::oct << info.st_mode << std::dec << " links=" << info.st_nlink
             << " mtime=" << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec;
        if (S_ISREG(info.st_mode))
            text << " content=" << read_file(path);
        else if (S_ISLNK(info.st_mode))
            text << " target=" << std::filesystem::read_symlink(path).string();
        result[key] = text.str();
    };
    describe(dir, ".");
    // Links to directories are not followed by default, so one is a single entry and a link cycle
    // cannot trap the walk.
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        describe(it->path(), std::filesystem::relative(it->path(), dir).string());
    return result;
}

} // namespace pomeli::testing
