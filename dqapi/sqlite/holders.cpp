// The holders file: a process's lifetime lock on one byte, its holder mark.
//
// Open file description locks (F_OFD_SETLK), not process locks: a process
// lock would go when any descriptor of the file in the process closes (the
// sweeper's own connection of the same system opens the file too), and a
// look with F_GETLK at one's own lock sees none. A description lock belongs
// to the one open; a look through another open of the same process sees it
// as held, so a live claimer's sweeper never returns its claims. A child of
// fork shares the description, so the parent's lock would outlive the
// parent while the child lives: a process that finds itself forked since it
// opened the file closes its copy and draws a mark of its own.
//
// Marks (and claim tokens) are drawn from the kernel's random source, never
// from a generator in memory, which a child of fork would copy and draw the
// same numbers from as its parent and its siblings. They take 62 bits, so a new process takes the byte of
// a dead one with a chance that no store lives to see; the file itself stays
// empty, as locks may lie past its end.
#include "sqlite/holders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "claim_sweeper.h"
#include "errors.h"
#include "safe_file.h"

namespace dq {
namespace sqlite {
namespace {

constexpr int kMarkAttempts = 8;

flock byteAt(int64_t mark, short type) {
    flock l;
    std::memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(mark);
    l.l_len = 1;
    return l;
}

}  // namespace

Holders::~Holders() {
    // A forked child's copy is closed too: the parent's lock stays, as the
    // parent still holds the description open.
    if (fd_ >= 0) ::close(fd_);
}

int Holders::open(std::string *detail) {
    if (fd_ >= 0 && pid_ == getpid()) return kOk;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mark_ = 0;
    std::string why;
    int fd = openOwnFile(path_, O_RDWR | O_CREAT, kind_.mode, &why);
    if (fd < 0) {
        *detail = why;
        return outOfDescriptors(errno) ? kTooManyFiles : kStoreOpen;
    }
    giveStoreKind(fd, kind_);
    fd_ = fd;
    pid_ = getpid();
    return kOk;
}

int Holders::mark(int64_t *out, std::string *detail) {
    int rc = open(detail);
    if (rc != kOk) return rc;
    for (int i = 0; mark_ == 0 && i < kMarkAttempts; ++i) {
        const int64_t drawn = drawUnique();
        flock l = byteAt(drawn, F_WRLCK);
        if (fcntl(fd_, F_OFD_SETLK, &l) == 0) mark_ = drawn;
    }
    if (mark_ == 0) {
        *detail = path_ + ": no byte to lock: " + std::strerror(errno);
        return kStoreFailed;
    }
    *out = mark_;
    return kOk;
}

bool Holders::alive(int64_t mark) {
    std::string detail;
    if (open(&detail) != kOk) return true;
    if (mark == mark_) return true;
    flock l = byteAt(mark, F_WRLCK);
    if (fcntl(fd_, F_OFD_GETLK, &l) != 0) return true;
    return l.l_type != F_UNLCK;
}

}  // namespace sqlite
}  // namespace dq
