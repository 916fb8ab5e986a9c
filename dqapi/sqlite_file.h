// The SQLite backend's store file on disk: where one may be made and with
// which permissions, before SQLite opens it. Used by sqlite_store.cpp.
#ifndef VUMO_DQAPI_SQLITE_FILE_H
#define VUMO_DQAPI_SQLITE_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dq {
namespace sqlite {

// Make path as an empty file with mode 0600 (SQLite would use 0644), but
// only in a directory that exists: a mistyped directory must not become a
// store. An existing file is left as it is. kOk; kStoreOpen (no such
// directory, or another failure) or kReadOnly (not permitted), with *detail.
int makeStoreFile(const std::string &path, std::string *detail);

// Whether the store at path can only be read: its file, or the directory
// where SQLite keeps the files beside it, is on a read-only file system or
// not writable by this user. Says why in *why.
bool storeIsReadOnly(const std::string &path, std::string *why);

// Whether this user may make files in the store's directory (SQLite's
// -wal and -shm files go there).
bool storeDirectoryIsWritable(const std::string &path);

// Bytes an unprivileged user may still write on the file system of the
// store at path, and the size of its main file now; false when either
// cannot be read.
bool storeDiskSpace(const std::string &path, int64_t *freeBytes, int64_t *fileBytes);

// The permission bits of the store file at path (0600 when it cannot be
// read), for the files that live beside it.
mode_t storeFileMode(const std::string &path);

}  // namespace sqlite
}  // namespace dq

#endif
