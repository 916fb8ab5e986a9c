// Making the SQLite backend's store file; see sqlite_file.h.
#include "sqlite_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"

namespace dq {
namespace sqlite {

// Creates a missing store file as an empty one and answers questions about its access, disk space
// and permission bits. The functions share no state: each asks the file system again by path, so
// an answer can be outdated by the time it is used.
int makeStoreFile(const std::string &path, std::string *detail) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return kOk;
    size_t slash = path.rfind('/');
    // "q.db" gives ".", "/q.db" gives "/", and "data/q.db" gives "data".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *detail = "directory " + dir + " does not exist";
        return kStoreOpen;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST means another process made the file after the stat above, which is as good as making
    // it here.
    if (fd < 0 && errno != EEXIST) {
        *detail = "cannot create " + path + ": " + std::strerror(errno);
        return errno == EACCES || errno == EROFS ? kReadOnly : kStoreOpen;
    }
    if (fd >= 0) close(fd);
    return kOk;
}

bool storeIsReadOnly(const std::string &path, std::string *why) {
    size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // The file comes first, so its reason wins. Other errors, such as ENOENT for a store not made
    // yet, don't count as read-only.
    for (const std::string &target : {path, dir}) {
        if (access(target.c_str(), W_OK) == 0 || (errno != EROFS && errno != EACCES)) continue;
        *why = target + (errno == EROFS ? " is on a read-only file system" : " is not writable by this user");
        return true;
    }
    return false;
}

bool storeDirectoryIsWritable(const std::string &path) {
    size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return access(dir.c_str(), W_OK) == 0;
}

bool storeDiskSpace(const std::string &path, int64_t *freeBytes, int64_t *fileBytes) {
    struct statvfs fs;
    struct stat st;
    // Both calls must succeed before either output is written.
    if (statvfs(path.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0) return false;
    *freeBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    *fileBytes = st.st_size;
    return true;
}

mode_t storeFileMode(const std::string &path) {
    struct stat st;
    // The mask drops execute and set-id bits: 0755 gives 0644.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
}

}  // namespace sqlite
}  // namespace dq
