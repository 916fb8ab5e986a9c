// One SQLite store file of a system, opened for system.cpp, which
// spreads a system's queues over several of them (store_file.cpp).
#ifndef VUMO_DQAPI_SQLITE_STORE_FILE_H
#define VUMO_DQAPI_SQLITE_STORE_FILE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sqlite/notify.h"
#include "store.h"

namespace dq {

// How a store file gets the system's notification file, once the file is
// known to be a store: into *out (null when it could not be mapped: waits
// then poll). Returns kOk, or a code with *detail when the store must be
// refused (a link or a foreign kind of file at the notification file's name).
using NotifyOpener = std::function<int(const std::string &storePath, std::shared_ptr<NotifyFile> *out,
                                       std::string *detail)>;

// Open (making it when missing, in a directory that exists) the store file
// named: its directory resolved into *resolved, a symbolic link at its name
// refused; the marks of a queue store are checked, or written into an empty
// file, and the file is switched to WAL. file numbers the file's write-lock
// turns in the notification file. The Store's queues carry no place; the
// caller sets it. Null on failure with *rc (kStoreOpen, kReadOnly, ...) and
// *detail.
std::unique_ptr<Store> openSqliteFile(const std::string &named, const NotifyOpener &notify,
                                      uint32_t file, std::string *resolved, int *rc,
                                      std::string *detail);

// Where a system whose store is at storePath keeps its queue files, and the
// file of the queue of that name (by a hash of the name).
std::string sqliteQueueDirectory(const std::string &storePath);
std::string sqliteQueueFile(const std::string &storePath, const std::string &queueName);

}  // namespace dq

#endif
