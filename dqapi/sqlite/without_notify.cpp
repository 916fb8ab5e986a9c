// The stand-in a system works with when its notification file could not be
// mapped (notify.h): no process hears of another's changes, so waits poll
// in short sleeps and writers wait for the lock in blind steps.
#include <cassert>

#include "sqlite/notify.h"
#include "sqlite/write_turns.h"
#include "stop_signals.h"

namespace dq {
namespace {

// A waiting receive looks again this often.
constexpr int64_t kPollMillisWithoutNotify = 50;

class WithoutNotifyFile final : public Notifier {
public:
    uint32_t stamp(const std::string &) const override { return 0; }
    int post(const std::string &) override { return 0; }
    void postAll(const std::string &) override {}
    void countSend(const std::string &, int64_t) override {}
    void countReceive(const std::string &, int64_t) override {}
    bool counts(const std::string &, int64_t, uint64_t *, uint64_t *) const override { return false; }
    int64_t waiters(const std::string &) const override { return -1; }
    void forgetCounts(const std::string &, int64_t) override {}
    bool await(const std::string &, uint32_t, int64_t timeoutMillis) override {
        pauseWithoutNotice(timeoutMillis, kPollMillisWithoutNotify);
        return false;
    }
    void passOn(const std::string &, bool) override {
        assert(!"a wait without the notification file is never handed a wake-up");
    }
    uint32_t beforeWrite(uint32_t) override { return 0; }
    void awaitTurn(uint32_t, int attempt, uint32_t *) override { sqlite::blindLockStep(attempt); }
    void afterWrite(uint32_t) override {}
};

}  // namespace

std::shared_ptr<Notifier> withoutNotifyFile() {
    // Never destroyed: a claim sweeper's thread may still open a store file,
    // which starts with the stand-in, while the process's exit runs the
    // destructors of statics.
    static const auto *kStandIn = new std::shared_ptr<Notifier>(std::make_shared<WithoutNotifyFile>());
    return *kStandIn;
}

}  // namespace dq
