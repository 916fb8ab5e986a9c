// The conformance fixture: every test runs once per kind of system
// (engine_env.h), through the C entry points only.
#ifndef VUMO_TESTS_ENGINE_CONFORMANCE_TEST_H
#define VUMO_TESTS_ENGINE_CONFORMANCE_TEST_H

#include <memory>
#include <ostream>
#include <string>

#include "engine_env.h"

namespace enginetest {

// Gives the conformance tests a fixture run once per SystemKind, with helpers that take plain
// strings for queue names, data and keys. SetUp and TearDown bracket one test's home and system,
// and a receive hands back its code and its outputs together as one Received.
struct Received {
    int rc = -1;
    std::string data;
    std::string key;
    std::string info;
};

class Conformance : public ::testing::TestWithParam<SystemKind> {
protected:
    void SetUp() override;
    // Destroying the home here stops the systems it recorded and removes its tree; homePath()
    // dereferences home_, so it must not be called afterwards.
    void TearDown() override { home_.reset(); }

    // Points into the fixture's own field, so it stays valid as long as the fixture.
    const char *sys() const { return system_; }
    const std::string &systemName() const { return name_; }
    const std::string &homePath() const { return home_->path(); }

    int createFifo(const std::string &queue, int32_t maxLength = 100, int16_t order = 0,
                   int16_t sender = 0, int16_t access = 1, const char *text = "");
    int createKeyed(const std::string &queue, int16_t keyLength, int32_t maxLength = 100,
                    int16_t sender = 0, int16_t access = 1);
    int send(const std::string &queue, const std::string &data);
    int put(const std::string &queue, const std::string &data);
    int sendKeyed(const std::string &queue, const std::string &data, const std::string &key);
    Received receive(const std::string &queue, int32_t waitSeconds = 0, int32_t capacity = 1000);
    Received receiveKeyed(const std::string &queue, const std::string &key, const char *comparison,
                          int32_t waitSeconds = 0, int32_t capacity = 1000);

private:
    std::unique_ptr<TempHome> home_;
    std::string name_;
    SystemField system_{""};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SystemKind's namespace.
void PrintTo(const SystemKind &kind, std::ostream *out);
std::string kindName(const ::testing::TestParamInfo<SystemKind> &info);

}  // namespace enginetest

#endif
