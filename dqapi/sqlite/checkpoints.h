// The checkpoint thread's side of a store file: its own connection to the
// file and the rounds it runs there. See checkpoints.cpp.
#ifndef VUMO_DQAPI_SQLITE_CHECKPOINTS_H
#define VUMO_DQAPI_SQLITE_CHECKPOINTS_H

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

namespace dq {
namespace sqlite {

// The checkpoint thread's connection to one store file, opened on its first
// round and kept: a connection opened for each round paid a read of the
// schema, SQLite's sync of the log's directory (made on a connection's
// first sync of its log) and the VFS's locks every time. Only the thread
// uses it, and never while the process forks (background_work.cpp); the
// store closes it once the thread is gone, in a forked child too, where it
// is closed unused like the store's own connection (session.cpp).
class CheckpointLink {
public:
    // tight and logPages: set by the store's commits (afterCommit); while
    // room is tight or the log is past kLogLimitPages the thread leaves the
    // checkpoints to the callers.
    CheckpointLink(std::string path, std::shared_ptr<std::atomic<bool>> tight,
                   std::shared_ptr<std::atomic<int>> logPages)
        : path_(std::move(path)), tight_(std::move(tight)), logPages_(std::move(logPages)) {}
    ~CheckpointLink() { close(); }
    CheckpointLink(const CheckpointLink &) = delete;
    CheckpointLink &operator=(const CheckpointLink &) = delete;

    void round();
    // keepLog: the file was removed under the connection (removedUnderUs),
    // whose log must then stay as it is, not be removed by its name.
    void close(bool keepLog = false);

private:
    bool open();
    void sync(int whichFile);

    std::string path_;
    std::shared_ptr<std::atomic<bool>> tight_;
    std::shared_ptr<std::atomic<int>> logPages_;
    sqlite3 *db_ = nullptr;
};

}  // namespace sqlite
}  // namespace dq

#endif
