// Owning handles for the SQLite C API: a connection closes and a statement finalises when its
// handle goes. The store area's own header; nothing outside `store/` uses SQLite directly.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct sqlite3;
struct sqlite3_stmt;

namespace pomeli::mx {

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};
struct SqliteFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
};

using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// The bytes of a blob column of the current row; valid until the statement steps or resets.
std::span<const std::uint8_t> column_blob(sqlite3_stmt* statement, int index);

} // namespace pomeli::mx
