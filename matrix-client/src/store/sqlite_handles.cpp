// Closing SQLite connections and finalising statements.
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

} // namespace pomeli::mx
