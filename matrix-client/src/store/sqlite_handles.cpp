// Closing SQLite connections, finalising statements and reading blob columns.
#include "matrix-client/src/store/sqlite_handles.hpp"

#include <sqlite3.h>

namespace pomeli::mx {

void SqliteCloser::operator()(sqlite3* db) const noexcept {
    // close_v2 waits for statements still alive, so the order in which handles go never leaks
    // a connection.
    sqlite3_close_v2(db);
}

void SqliteFinalizer::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

std::span<const std::uint8_t> column_blob(sqlite3_stmt* statement, int index) {
    // The size is asked after the pointer: asking first could convert the value and move it.
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
    return {bytes, size};
}

} // namespace pomeli::mx
