// The SQLite backend's store file on disk: where one may be made and with
// which permissions, before SQLite opens it. Used by store_file.cpp.
#ifndef VUMO_DQAPI_SQLITE_ON_DISK_H
#define VUMO_DQAPI_SQLITE_ON_DISK_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dq {
namespace sqlite {

// Make path as an empty file with mode 0600 (SQLite would use 0644), but
// only in a directory that exists: a mistyped directory must not become a
// store. An existing file is left as it is; a symbolic link at path is
// refused, never followed. kOk; kStoreOpen (no such directory, a link, or
// another failure) or kReadOnly (not permitted), with *detail.
int makeStoreFile(const std::string &path, std::string *detail);

// The way to make or find any store file: named's directory resolved
// into *path (a store under a linked directory still opens), then
// makeStoreFile(*path). Open *path with SQLite's no-follow flag, so that a
// link planted at the name later is refused too. Codes as makeStoreFile.
int prepareStoreFile(const std::string &named, std::string *path, std::string *detail);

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

// The store file at path as the files beside it take after it: its
// permission bits, owner and group (0600 and this process's user and group
// when it cannot be read).
struct StoreFileKind {
    mode_t mode;
    uid_t owner;
    gid_t group;
};
StoreFileKind storeFileKind(const std::string &path);

// Give the file or directory at fd, just made beside the store, the store
// file's group and permission bits whatever the umask (a directory gets
// the search bits that match the read bits, and keeps its set-group-ID
// bit), and, when root made it, the store file's owner: the users who
// share a store share everything made beside it. What the system does not
// permit (a group this user is not a member of) is left as made.
void giveStoreKind(int fd, const StoreFileKind &store);

// Who besides its owner can write the store at path (its directory
// resolved): the group or other write bit of the store file, of its
// directory (as any user who may make files beside the store can also feed
// it a write-ahead log), of its notification file, of its queue directory
// or of any file in that. Empty when nobody can; else the bits in words.
std::string otherWriters(const std::string &path);

}  // namespace sqlite
}  // namespace dq

#endif
