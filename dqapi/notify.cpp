/*
** Waiting receives across processes.
**
** A receive that finds no entry must sleep until another process sends to
** the queue, without polling, and wake within microseconds. Every process
** that opens a store file also maps "<store>.notify": an array of slots
** shared by all of them (MAP_SHARED), each a change counter and a waiter
** count. A queue name hashes to one slot; names that collide only cause
** spurious wake-ups, which callers tolerate because they always re-check.
**
**   waiter                                 writer
**   s = stamp(q)          (read counter)   commit the append/clear/drop
**   try take: none                         post(q): counter++ (seq-cst)
**   await(q, s): waiters++ (seq-cst)                if waiters: FUTEX_WAKE
**                FUTEX_WAIT(counter, s)
**                waiters--
**   loop: stamp, try take again
**
** The stamp is read before the take, so a send that commits after the take
** looked changes the counter, and FUTEX_WAIT, which compares the counter
** with s inside the kernel, returns at once: no wake-up is lost. The waiter
** count lets a writer skip the wake system call when nobody sleeps; both
** sides use sequentially consistent operations, so either the writer sees
** the waiter or the waiter sees the new counter. The futexes are not
** private, as they live in a shared file mapping across processes.
**
** A crashed waiter leaves its count behind; writers then make a needless
** wake call, nothing worse. Each sleep is capped (kLongestSleepMillis), so
** a writer that could not map the file (or one whose file was replaced)
** delays a waiter by at most that cap instead of forever.
**
** To use this from another backend: open the file next to its store and
** call post after each commit that changes a queue; a server backend may
** instead use its own notification channel behind Store::awaitChange.
*/
#include "notify.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "safe_file.h"
#include "stop_signals.h"

namespace dq {

struct NotifyFile::Slot {
    std::atomic<uint32_t> changes;
    std::atomic<uint32_t> waiters;
};

namespace {

constexpr size_t kSlotCount = 512;
constexpr size_t kFileSize = kSlotCount * 8;
constexpr int64_t kLongestSleepMillis = 1000;

static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are 32-bit");

uint32_t hashName(const std::string &name) {
    uint32_t h = 2166136261u;   // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

std::unique_ptr<NotifyFile> NotifyFile::open(const std::string &path, mode_t mode,
                                             std::string *error) {
    int fd = openOwnFile(path, O_RDWR | O_CREAT, mode, error);
    if (fd < 0) return nullptr;
    struct stat st;
    // Growing the file only ever adds zero bytes, so two processes doing it
    // at once agree on the result.
    if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(kFileSize) &&
                                ftruncate(fd, kFileSize) != 0)) {
        const int err = errno;
        *error = path + ": " + std::strerror(err);
        ::close(fd);
        errno = err;
        return nullptr;
    }
    void *map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int err = errno;
        *error = path + ": " + std::strerror(err);
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return std::unique_ptr<NotifyFile>(new NotifyFile(fd, static_cast<Slot *>(map)));
}

NotifyFile::NotifyFile(int fd, Slot *slots) : fd_(fd), slots_(slots) {}

NotifyFile::~NotifyFile() {
    munmap(slots_, kFileSize);
    ::close(fd_);
}

NotifyFile::Slot &NotifyFile::slotOf(const std::string &queueName) const {
    return slots_[hashName(queueName) % kSlotCount];
}

uint32_t NotifyFile::stamp(const std::string &queueName) const {
    return slotOf(queueName).changes.load();
}

void NotifyFile::post(const std::string &queueName) {
    Slot &slot = slotOf(queueName);
    slot.changes.fetch_add(1);
    if (slot.waiters.load() != 0) futex(&slot.changes, FUTEX_WAKE, INT_MAX, nullptr);
}

void NotifyFile::await(const std::string &queueName, uint32_t stamp, int64_t timeoutMillis) {
    if (timeoutMillis < 0 || timeoutMillis > kLongestSleepMillis) timeoutMillis = kLongestSleepMillis;
    Slot &slot = slotOf(queueName);
    slot.waiters.fetch_add(1);
    // A futex cannot wake on a pending stop signal, so the sleep comes in
    // slices that look for one (stop_signals.h); EINTR from another
    // signal's handler, or a slice that ran out, is just another look.
    for (int64_t left = timeoutMillis; left > 0 && slot.changes.load() == stamp && !stopPending();) {
        int64_t slice = stopSliceMillis(left);
        timespec timeout = {static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000L};
        futex(&slot.changes, FUTEX_WAIT, stamp, &timeout);
        left -= slice;
    }
    slot.waiters.fetch_sub(1);
}

void pauseWithoutNotice(int64_t timeoutMillis, int64_t capMillis) {
    sleepPolling(nullptr, 0, timeoutMillis < 0 || timeoutMillis > capMillis ? capMillis : timeoutMillis);
}

}  // namespace dq
