// Owning handles for the SQLite C API: a connection closes and a statement finalises when its
// handle goes. The store area's own header; nothing outside `store/` uses SQLite directly.
#pragma once

#include <memory>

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

} // namespace pomeli::mx
