// The SQLite backend's files on disk: where a store file or a queue file
// may be made and with which permissions, the names SQLite opens them by,
// and who else may write them. Used by open.cpp, system.cpp and notify.cpp.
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

// Whether err says that no descriptor is left for another file, in this
// process (EMFILE: its limit, ulimit -n) or in the system (ENFILE).
bool outOfDescriptors(int err);

// The message of kTooManyFiles when opening what failed for want of a
// descriptor (err): which limit was met, and this process's.
std::string tooManyFilesDetail(const std::string &what, int err);

// Whether the store at path can only be read: its file, or the directory
// where SQLite keeps the files beside it, is on a read-only file system or
// not writable by this user. Says why in *detail.
bool storeIsReadOnly(const std::string &path, std::string *detail);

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

// Open the directory at path, never through a symbolic link at its name
// (O_DIRECTORY | O_NOFOLLOW), making it first when make and missing, with
// giveStoreKind(store). *fd is then the caller's, to make and open the
// files in it by (pinnedName). kOk; kNoQueue when it is missing and not to
// be made; kStoreOpen (a link, not a directory, another failure) or
// kReadOnly (not permitted to make it), with *detail.
int openQueueDirectory(const std::string &path, const StoreFileKind &store, bool make, int *fd,
                       std::string *detail);

// The name by which to open the file name of the directory open at dirFd:
// /proc/self/fd/<dirFd>/name, which the kernel resolves through the
// descriptor, so that whatever is put at the directory's path later cannot
// redirect it; valid while dirFd stays open. Where /proc cannot do that,
// dirPath/name, the directory's path (checked when it was opened only).
std::string pinnedName(int dirFd, const std::string &dirPath, const std::string &name);

// text with every name pinnedName(dirFd, dirPath, ...) gave written as
// dirPath's again, for messages: a user knows the directory, not the
// descriptor.
std::string unpinnedText(std::string text, int dirFd, const std::string &dirPath);

// Whether name is one pinnedName made through a descriptor: a full name as
// it stands, which no resolving of links must turn back into a path.
bool isPinnedName(const char *name);

// Make the file name in the directory open at dirFd, empty, never through
// a link at its name, with giveStoreKind(store); one already there is left
// as it is. Codes as makeStoreFile.
int makeQueueFile(int dirFd, const std::string &name, const StoreFileKind &store, std::string *detail);

// Who besides its owner can write the store at path (its directory
// resolved): the group or other write bit of the store file, of its
// directory (as any user who may make files beside the store can also feed
// it a write-ahead log), of its notification file, of its queue directory
// or of any file in that. Empty when nobody can; else the bits in words.
std::string otherWriters(const std::string &path);

}  // namespace sqlite
}  // namespace dq

#endif
