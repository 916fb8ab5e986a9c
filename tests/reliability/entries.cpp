// Entries drawn from their number; see entries.h.
#include "entries.h"

#include <cstring>

namespace {

// Makes test entries whose length and bytes follow entirely from their number, so that a receiver
// can rebuild an entry and compare it with what arrived. EntryFor and EntryNumber must be given
// the same maxPayload, because the payload length is drawn from it.
uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::string EntryFor(int64_t id, size_t maxPayload) {
    uint64_t state = Mix(uint64_t(id));
    size_t payload = maxPayload ? size_t(state % (maxPayload + 1)) : 0;
    std::string entry(8 + payload, '\0');
    // Lowest byte first, whatever the machine's byte order: 258 is stored as 2, 1 and six zeros.
    for (int i = 0; i < 8; i++) entry[size_t(i)] = char(uint64_t(id) >> (8 * i));
    for (size_t i = 0; i < payload; i++) {
        state = Mix(state);
        // Every seventh byte is a NUL, the rest at random (NULs among them).
        entry[8 + i] = i % 7 == 6 ? '\0' : char(state);
    }
    return entry;
}

int64_t EntryNumber(const char *data, size_t size, size_t maxPayload) {
    if (size < 8) return -1;
    uint64_t id = 0;
    for (int i = 0; i < 8; i++) id |= uint64_t(uint8_t(data[i])) << (8 * i);
    if (int64_t(id) < 0) return -1;
    std::string expected = EntryFor(int64_t(id), maxPayload);
    if (expected.size() != size || std::memcmp(expected.data(), data, size) != 0) return -1;
    return int64_t(id);
}

std::string KeyFor(int64_t id, size_t keyLength) {
    std::string key(keyLength, '\0');
    uint64_t state = uint64_t(id);
    for (size_t i = 0; i < keyLength; i++) {
        state = Mix(state);
        key[i] = char(state);
    }
    // Keeps every key below any string that starts with 0xff.
    if (keyLength > 0 && uint8_t(key[0]) == 0xff) key[0] = char(0xfe);
    return key;
}
