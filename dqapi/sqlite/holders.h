// Who holds a claim, seen without guessing from process ids: each process
// that claims entries of a system holds a write lock on one byte of the
// system's holders file (<store>.holders) for as long as it lives, at an
// offset of its own drawn at random (its holder mark, recorded in each of
// its claims). The kernel lets go of the lock when the process ends,
// however it ends, so a mark whose byte nobody holds names a dead process.
// See holders.cpp.
#ifndef VUMO_DQAPI_SQLITE_HOLDERS_H
#define VUMO_DQAPI_SQLITE_HOLDERS_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "sqlite/on_disk.h"

namespace dq {
namespace sqlite {

class Holders {
public:
    // path: the holders file, made beside the store with its kind.
    Holders(std::string path, StoreFileKind kind) : path_(std::move(path)), kind_(kind) {}
    ~Holders();
    Holders(const Holders &) = delete;
    Holders &operator=(const Holders &) = delete;

    // This process's mark, locked on first use (> 0). kOk, or kStoreOpen or
    // kTooManyFiles with *detail.
    int mark(int64_t *out, std::string *detail);

    // Whether the process of mark still lives: its byte is locked by
    // someone. A file that cannot be read says it lives (claims stay rather
    // than come back twice).
    bool alive(int64_t mark);

private:
    int open(std::string *detail);

    std::string path_;
    StoreFileKind kind_;
    int fd_ = -1;
    pid_t pid_ = 0;         // the process that opened fd_ and holds mark_
    int64_t mark_ = 0;      // 0 until locked
};

}  // namespace sqlite
}  // namespace dq

#endif
