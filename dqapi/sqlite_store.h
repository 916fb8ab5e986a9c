// One SQLite store file of a system, opened for sqlite_system.cpp, which
// spreads a system's queues over several of them (sqlite_store.cpp).
#ifndef VUMO_DQAPI_SQLITE_STORE_H
#define VUMO_DQAPI_SQLITE_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "notify.h"
#include "store.h"

namespace dq {

// Open (making it when missing, in a directory that exists) the store file
// at path: the marks of a queue store are checked, or written into an
// empty file, and the file is switched to WAL. notify, called once the file
// is known to be a store, gives the system's notification file (null when
// it could not be mapped: waits then poll); file numbers the file's
// write-lock turns there. refuseLinks: a symbolic link at path is refused.
// The Store's queues carry no place; the caller sets it. Null on failure
// with *rc (kStoreOpen, kReadOnly, ...) and *detail.
std::unique_ptr<Store> openSqliteFile(const std::string &path,
                                      const std::function<std::shared_ptr<NotifyFile>()> &notify,
                                      uint32_t file, bool refuseLinks, int *rc, std::string *detail);

// Where a system whose store is at storePath keeps its queue files, and the
// file of the queue of that name (by a hash of the name).
std::string sqliteQueueDirectory(const std::string &storePath);
std::string sqliteQueueFile(const std::string &storePath, const std::string &queueName);

}  // namespace dq

#endif
