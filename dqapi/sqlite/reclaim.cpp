// Removing the file of deleted queues, so that the files of a queue
// directory follow its queues and a list reads only live queues' files.
//
// A queue file may go only when it holds no queue and no connection has it
// open, in this process or another: a process keeps its queue files open
// (system.cpp) and would go on using a removed one unseen. Every connection
// to a WAL file keeps a shared lock on it while it is open, and one in
// exclusive locking mode takes the exclusive lock on its first read (as a
// conversion does, open.cpp), which it gets only when no other connection
// holds the file; it never waits for it. So the remover, alone with the
// file, counts its queues, leaves WAL mode (which copies the log into the
// file and removes it, while no one else can write it), then removes the
// file and its -shm, and lets go.
//
//   remover                                opener
//   exclusive lock, no queue               opens the name: the old file
//   log copied in and removed
//   file and -shm unlinked                 shared lock: waits, or is busy
//   close                                  shared lock: the file has moved,
//                                          refused (vfs.cpp, storeLock)
//                                          opens the name again: a new file
//
// The opener's -wal and -shm names are made from the file's name, so an
// opener that went on with the removed file could share them with the new
// file of that name; the VFS refuses a shared lock on a store file whose
// name no longer leads to it, before SQLite opens either, and the system
// opens the name again (system.cpp, openNewFile). A file that is busy stays,
// empty, and the next delete or list tries again. Ids of queues never
// repeat in a file made again at the same name (kSeedQueueIds).
#include <unistd.h>

#include "sqlite/native.h"
#include "sqlite/queries.h"
#include "sqlite/store_file.h"
#include "sqlite/vfs.h"

namespace dq {
namespace sqlite {
namespace {

// Whether db, alone with its file, holds no queue; false when that cannot
// be told (the file is busy, empty or no queue file).
bool holdsNoQueue(sqlite3 *db) {
    sqlite3_stmt *s = nullptr;
    bool none = sqlite3_prepare_v2(db, kQueueCount, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
                sqlite3_column_int64(s, 0) == 0;
    sqlite3_finalize(s);
    return none;
}

}  // namespace

bool removeUnusedQueueFile(const std::string &path) {
    sqlite3 *db = nullptr;
    bool removed = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        storeVfs()) == SQLITE_OK &&
        run(db, kLockExclusive) == SQLITE_OK && holdsNoQueue(db) && run(db, kJournalDelete) == SQLITE_OK) {
        removed = unlink(path.c_str()) == 0;
        (void)unlink((path + "-shm").c_str());
    }
    sqlite3_close(db);
    return removed;
}

}  // namespace sqlite
}  // namespace dq
