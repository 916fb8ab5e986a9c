// Opening the engine's own files (a store, the files beside it, the systems
// file) so that a symbolic link planted at one of their names can never turn
// a read or a write onto another file: the last name is never followed, only
// a regular file is accepted, and no descriptor outlives an exec.
#ifndef VUMO_DQAPI_SAFE_FILE_H
#define VUMO_DQAPI_SAFE_FILE_H

#include <sys/types.h>

#include <string>

namespace dq {

// Open the regular file at path with flags (O_RDONLY, O_WRONLY or O_RDWR,
// with O_CREAT, O_EXCL, O_TRUNC as wanted; mode applies to a file it makes),
// always adding O_NOFOLLOW and O_CLOEXEC. Never blocks on a FIFO. Returns the
// descriptor, which the caller closes, or -1 with errno set and *detail a short
// text that names path: ELOOP when path is a symbolic link, EINVAL when it is
// something other than a regular file (a directory, FIFO, device), else the
// error of open.
int openOwnFile(const std::string &path, int flags, mode_t mode, std::string *detail);

// path with its directory resolved (every symbolic link in it followed) and
// its last name kept as it is, so that a file can be opened no-follow under
// a directory reached through a link. False with *detail when the directory
// cannot be resolved (missing, not searchable).
bool resolveDirectory(const std::string &path, std::string *out, std::string *detail);

// The user of uid in words, for a message about who owns a file: "nobody
// (uid 65534)", or "(uid 65534)" for a uid without a name.
std::string userName(uid_t uid);

}  // namespace dq

#endif
