// Opening the engine's own files without following a link; see safe_file.h.
#include "safe_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace dq {

int openOwnFile(const std::string &path, int flags, mode_t mode, std::string *detail) {
    // O_NONBLOCK only for the open itself: a FIFO at the name would
    // otherwise hold the caller until a writer came along.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        // The kernel may refuse a link in a sticky directory before
        // O_NOFOLLOW does, with EACCES; it is a link all the same.
        struct stat st;
        int err = errno;
        if (err != ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
        *detail = err == ELOOP ? path + " is a symbolic link, which is never followed"
                            : path + ": " + std::strerror(err);
        errno = err;
        return -1;
    }
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    const int status = err == 0 ? fcntl(fd, F_GETFL) : 0;
    if (err == 0 && (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) err = errno;
    if (err != 0) {
        *detail = err == EINVAL ? path + " is not a regular file" : path + ": " + std::strerror(err);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool resolveDirectory(const std::string &path, std::string *out, std::string *detail) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved)) {
        *detail = "directory " + dir + (errno == ENOENT || errno == ENOTDIR ? " does not exist"
                                                                         : ": " + std::string(std::strerror(errno)));
        return false;
    }
    const std::string base = resolved;
    *out = (base == "/" ? "" : base) + "/" + name;
    return true;
}

std::string userName(uid_t uid) {
    passwd entry, *pw = nullptr;
    char buffer[4096];
    getpwuid_r(uid, &entry, buffer, sizeof buffer, &pw);
    return (pw && pw->pw_name ? std::string(pw->pw_name) + " " : std::string()) + "(uid " +
           std::to_string(uid) + ")";
}

}  // namespace dq
