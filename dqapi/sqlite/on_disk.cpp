// Making the SQLite backend's store file; see on_disk.h.
#include "sqlite/on_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "safe_file.h"

namespace dq {
namespace sqlite {

namespace {

// The code of a file or directory that could not be made.
int creationFailure(int err) {
    // Lack of permission and a read-only file system share kReadOnly; a shortage of descriptors
    // keeps its own code, and everything else is kStoreOpen.
    return err == EACCES || err == EROFS ? kReadOnly : outOfDescriptors(err) ? kTooManyFiles : kStoreOpen;
}

}  // namespace

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Only ENFILE blames the system; any other err is worded as this process's own limit, so call it
// only after outOfDescriptors(err) is true.
std::string tooManyFilesDetail(const std::string &what, int err) {
    rlimit limit;
    const std::string most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                 ? std::to_string(limit.rlim_cur)
                                 : "its limit of";
    return "too many open files to open " + what +
           (err == ENFILE ? ": the system's table of open files is full"
                          : ": this process has its " + most + " open files (ulimit -n)");
}

int makeStoreFile(const std::string &path, std::string *detail) {
    struct stat st;
    // lstat sees a link itself, even a dangling one. Anything else already at the name, a
    // directory included, returns kOk here and is judged when SQLite opens it.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return kOk;
        *detail = path + " is a symbolic link, which is never followed";
        return kStoreOpen;
    }
    size_t slash = path.rfind('/');
    // "store.db" gives ".", "/store.db" gives "/" and "/a/store.db" gives "/a"; without the middle
    // case a file in the root would get an empty directory name.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // stat, unlike the lstat above, follows links, so a linked directory is accepted.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *detail = "directory " + dir + " does not exist";
        return kStoreOpen;
    }
    std::string why;
    int fd = openOwnFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600, &why);
    // EEXIST means another process made the file after the lstat above, which serves as well. The
    // test relies on openOwnFile leaving errno as its failed open set it.
    if (fd < 0 && errno != EEXIST) {
        // Copied first, because building the message may change errno.
        const int err = errno;
        *detail = outOfDescriptors(err) ? tooManyFilesDetail(path, err) : "cannot create " + why;
        return creationFailure(err);
    }
    if (fd >= 0) close(fd);
    return kOk;
}

int prepareStoreFile(const std::string &named, std::string *path, std::string *detail) {
    if (!resolveDirectory(named, path, detail)) return kStoreOpen;
    return makeStoreFile(*path, detail);
}

bool storeIsReadOnly(const std::string &path, std::string *detail) {
    size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    for (const std::string &target : {path, dir}) {
        // Only EROFS and EACCES count. Another failure, such as ENOENT for a missing file, moves
        // on to the next target, so that opening the store reports the real cause.
        if (access(target.c_str(), W_OK) == 0 || (errno != EROFS && errno != EACCES)) continue;
        *detail = target + (errno == EROFS ? " is on a read-only file system" : " is not writable by this user");
        return true;
    }
    return false;
}

// Here any failure of access counts as not writable, unlike in storeIsReadOnly. openMadeStoreFile
// needs the answer to choose an immutable open when no -shm file exists.
bool storeDirectoryIsWritable(const std::string &path) {
    size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return access(dir.c_str(), W_OK) == 0;
}

bool storeDiskSpace(const std::string &path, int64_t *freeBytes, int64_t *fileBytes) {
    struct statvfs fs;
    struct stat st;
    // Both calls must succeed before either result is written, so a caller that ignores the return
    // value, as migrateStore does, keeps its own initial values.
    if (statvfs(path.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0) return false;
    *freeBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    *fileBytes = st.st_size;
    return true;
}

StoreFileKind storeFileKind(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {0600, geteuid(), getegid()};
    // The mask drops the file type, execute and set-ID bits: 0100664 becomes 0664.
    return {st.st_mode & 0666, st.st_uid, st.st_gid};
}

void giveStoreKind(int fd, const StoreFileKind &store) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    // An owner of -1 tells fchown to leave the owner alone; only root may give a file away.
    const uid_t owner = geteuid() == 0 ? store.owner : static_cast<uid_t>(-1);
    if (st.st_gid != store.group || (geteuid() == 0 && st.st_uid != store.owner))
        (void)fchown(fd, owner, store.group);
    mode_t mode = store.mode;
    // Each read bit moved two places right is the matching search bit: 0660 & 0444 is 0440,
    // shifted 0110, so the directory gets 0770. fchmod replaces the whole mode, so the
    // set-group-ID bit has to be carried over.
    if (S_ISDIR(st.st_mode)) mode |= ((mode & 0444) >> 2) | (st.st_mode & S_ISGID);
    (void)fchmod(fd, mode);
}

namespace {

// The caller must have found a group or other write bit set: without S_IWOTH the group is named
// unchecked.
std::string writersOf(const struct stat &st) {
    if (st.st_mode & S_IWOTH) return "every user";
    group entry, *g = nullptr;
    char buffer[4096];
    // g stays null when the group has no entry or the entry does not fit the buffer; the numeric
    // id is shown then.
    getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &g);
    return "group " + (g && g->gr_name ? std::string(g->gr_name) : std::to_string(st.st_gid));
}

}  // namespace

namespace {

// pinnedName, unpinnedText and isPinnedName must agree on this prefix.
constexpr char kPinnedPrefix[] = "/proc/self/fd/";

// With O_DIRECTORY a link at the name answers ENOTDIR, not ELOOP.
int directoryFailure(const std::string &path, int err, std::string *detail) {
    if (outOfDescriptors(err)) {
        *detail = tooManyFilesDetail(path, err);
        return kTooManyFiles;
    }
    struct stat st;
    // Renamed to ELOOP so that the message tells a link from a plain file at the name.
    if (err == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    *detail = path + (err == ELOOP ? " is a symbolic link" : err == ENOTDIR ? " is not a directory"
                                                                           : ": " + std::string(std::strerror(err)));
    return kStoreOpen;
}

}  // namespace

int openQueueDirectory(const std::string &path, const StoreFileKind &store, bool make, int *fd,
                       std::string *detail) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    *fd = ::open(path.c_str(), flags);
    if (*fd >= 0) return kOk;
    if (errno != ENOENT) return directoryFailure(path, errno, detail);
    if (!make) return kNoQueue;
    // Made private, then given the store's bits, which the umask would
    // narrow (a group's member could then make no queue file in it).
    const bool made = mkdir(path.c_str(), 0700) == 0;
    // EEXIST means another process made the directory since the first open; it is used as it is,
    // and its mode is left to its maker.
    if (!made && errno != EEXIST) {
        const int err = errno;
        *detail = "cannot create " + path + ": " + std::strerror(err);
        return creationFailure(err);
    }
    *fd = ::open(path.c_str(), flags);
    // The same flags again, so a link put at the name after mkdir is refused too.
    if (*fd < 0) return directoryFailure(path, errno, detail);
    // Applied through the descriptor, so it changes the directory that was opened, whatever its
    // path names by now.
    if (made) giveStoreKind(*fd, store);
    return kOk;
}

std::string pinnedName(int dirFd, const std::string &dirPath, const std::string &name) {
    const std::string through = kPinnedPrefix + std::to_string(dirFd);
    struct stat reached, held;
    // The name through /proc is used only if it reaches the very directory held open. Device and
    // inode are compared together, as inode numbers repeat across file systems.
    if (stat(through.c_str(), &reached) != 0 || fstat(dirFd, &held) != 0 || reached.st_dev != held.st_dev ||
        reached.st_ino != held.st_ino)
        return dirPath + "/" + name;
    return through + "/" + name;
}

std::string unpinnedText(std::string text, int dirFd, const std::string &dirPath) {
    // The closing slash keeps descriptor 7 from matching inside the name of descriptor 71.
    const std::string through = kPinnedPrefix + std::to_string(dirFd) + "/";
    // The search resumes after the inserted path and its slash, so replaced text is never scanned
    // again and the loop ends whatever dirPath contains.
    for (size_t at = 0; (at = text.find(through, at)) != std::string::npos; at += dirPath.size() + 1)
        text.replace(at, through.size(), dirPath + "/");
    return text;
}

bool isPinnedName(const char *name) { return std::strncmp(name, kPinnedPrefix, sizeof kPinnedPrefix - 1) == 0; }

int makeQueueFile(int dirFd, const std::string &name, const StoreFileKind &store, std::string *detail) {
    // With O_EXCL just one of several processes creates the file; the others get EEXIST and return
    // kOk, and only the creator sets its permissions.
    const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
        const int err = errno;
        *detail = outOfDescriptors(err) ? tooManyFilesDetail(name, err) : "cannot create " + name + ": " + std::strerror(err);
        return creationFailure(err);
    }
    if (fd >= 0) {
        giveStoreKind(fd, store);
        close(fd);
    }
    return kOk;
}

namespace {

bool othersMayWrite(const std::string &path, struct stat *st) {
    return lstat(path.c_str(), st) == 0 && (st->st_mode & (S_IWGRP | S_IWOTH));
}

void addTo(std::string *note, const std::string &part) { *note += (note->empty() ? "" : "; ") + part; }

// How many files of the directory at path users other than their owner
// can write, with the first one's name and status.
size_t filesOthersMayWrite(const std::string &path, std::string *first, struct stat *firstStatus) {
    size_t count = 0;
    DIR *dir = opendir(path.c_str());
    if (!dir) return 0;
    while (const dirent *e = readdir(dir)) {
        struct stat st;
        // othersMayWrite must come before S_ISREG, as it fills st. Links are left out by S_ISREG:
        // their own mode bits usually show write for everyone and mean nothing.
        if (e->d_name[0] == '.' || !othersMayWrite(path + "/" + e->d_name, &st) || !S_ISREG(st.st_mode))
            continue;
        // The name is copied now because the next readdir may overwrite the entry.
        if (count++ == 0) *first = e->d_name, *firstStatus = st;
    }
    closedir(dir);
    return count;
}

}  // namespace

// st is shared by all the checks, so each writersOf call must directly follow the test that filled
// it.
std::string otherWriters(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash), queues = path + ".queues";
    std::string note, first;
    struct stat st;
    if (othersMayWrite(path, &st)) addTo(&note, "the store file is writable by " + writersOf(st));
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)))
        addTo(&note, "its directory " + dir + " is writable by " + writersOf(st));
    if (othersMayWrite(path + ".notify", &st))
        addTo(&note, "its notification file is writable by " + writersOf(st));
    if (othersMayWrite(queues, &st))
        addTo(&note, "its queue directory " + queues + " is writable by " + writersOf(st));
    // Three files, the first found being "a", read "3 queue files in it, such as a, are writable
    // by", followed by the writers of that first file only.
    if (const size_t files = filesOthersMayWrite(queues, &first, &st))
        addTo(&note, std::to_string(files) + (files == 1 ? " queue file in it, " : " queue files in it, such as ") +
                         first + (files == 1 ? ", is" : ", are") + " writable by " + writersOf(st));
    return note;
}

}  // namespace sqlite
}  // namespace dq
