// The SQLite VFS the engine opens its store files through: SQLite's own
// "unix" with each frame of the write-ahead log written in one system call
// instead of two. See vfs.cpp.
#ifndef VUMO_DQAPI_SQLITE_VFS_H
#define VUMO_DQAPI_SQLITE_VFS_H

namespace dq {
namespace sqlite {

// The VFS name to open a store file with (sqlite3_open_v2's last
// argument): the engine's, registered on the first call, or null (SQLite's
// default VFS) when "unix" is not there to build on. Call it after the
// engine's SQLite settings are made (configureSqlite in store_file.cpp),
// as it initialises SQLite. Never fails otherwise; thread-safe.
const char *storeVfs();

}  // namespace sqlite
}  // namespace dq

#endif
