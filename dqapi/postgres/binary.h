// PostgreSQL's binary format for the values the server backend binds and
// reads: integers big-endian, a boolean one byte, bytes as they are. No
// libpq here; the backend's other files hand these to it.
#ifndef VUMO_DQAPI_POSTGRES_BINARY_H
#define VUMO_DQAPI_POSTGRES_BINARY_H

#include <endian.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "store.h"

namespace dq {
namespace pgsql {

// Bound parameters in binary form, at most twelve; bytes are referred to,
// numbers kept here.
class Params {
public:
    Params &bigint(int64_t v) {
        uint64_t big = htobe64(static_cast<uint64_t>(v));
        std::memcpy(numbers_[count_], &big, 8);
        return add(numbers_[count_], 8);
    }
    Params &integer(int32_t v) {
        uint32_t big = htobe32(static_cast<uint32_t>(v));
        std::memcpy(numbers_[count_], &big, 4);
        return add(numbers_[count_], 4);
    }
    Params &smallint(int16_t v) {
        uint16_t big = htobe16(static_cast<uint16_t>(v));
        std::memcpy(numbers_[count_], &big, 2);
        return add(numbers_[count_], 2);
    }
    Params &boolean(bool v) {
        numbers_[count_][0] = v ? 1 : 0;
        return add(numbers_[count_], 1);
    }
    Params &bytes(ByteView v) { return add(v.data ? v.data : "", v.size); }
    Params &bytes(const std::string &v) { return add(v.data(), v.size()); }
    Params &text(const char *v) { return add(v, std::strlen(v)); }
    Params &null() { return add(nullptr, 0); }

    int count() const { return count_; }
    const char *const *values() const { return values_; }
    const int *lengths() const { return lengths_; }
    const int *formats() const { return formats_; }

private:
    static constexpr int kMost = 12;
    Params &add(const char *p, size_t n) {
        values_[count_] = p;
        lengths_[count_] = static_cast<int>(n);
        formats_[count_] = 1;
        ++count_;
        return *this;
    }
    int count_ = 0;
    const char *values_[kMost] = {};
    int lengths_[kMost] = {};
    int formats_[kMost] = {};
    char numbers_[kMost][8] = {};
};

// A binary smallint, integer or bigint (length 2, 4, 8) or boolean
// (length 1) as a number.
inline int64_t integerFrom(const char *p, int length) {
    switch (length) {
    case 1: return static_cast<unsigned char>(p[0]);
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return static_cast<int16_t>(be16toh(v)); }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return static_cast<int32_t>(be32toh(v)); }
    default: { uint64_t v; std::memcpy(&v, p, 8); return static_cast<int64_t>(be64toh(v)); }
    }
}

// A composite value (a row in one column) in binary: a 4-byte field
// count, then per field its type's oid (4 bytes), its length (4 bytes, -1
// for null) and that many bytes. Fields are referred to, not copied; a value
// shorter than it says holds no fields at all (count() 0).
class Composite {
public:
    Composite(const char *p, size_t n) {
        if (n < 4) return;
        const int64_t count = integerFrom(p, 4);
        size_t at = 4;
        for (int64_t i = 0; i < count && i < kMost; ++i) {
            if (n - at < 8) { count_ = 0; return; }
            const int64_t length = integerFrom(p + at + 4, 4);
            at += 8;
            if (length >= 0 && static_cast<uint64_t>(length) > n - at) { count_ = 0; return; }
            fields_[count_].data = length < 0 ? nullptr : p + at;
            fields_[count_].length = static_cast<int>(length < 0 ? -1 : length);
            if (length > 0) at += static_cast<size_t>(length);
            ++count_;
        }
    }
    int count() const { return count_; }
    bool isNull(int i) const { return i >= count_ || fields_[i].length < 0; }
    ByteView bytes(int i) const {
        return isNull(i) ? ByteView{"", 0} : ByteView{fields_[i].data, static_cast<size_t>(fields_[i].length)};
    }
    // 0 when null or of no integer's length.
    int64_t integer(int i) const {
        const int length = isNull(i) ? 0 : fields_[i].length;
        if (length != 1 && length != 2 && length != 4 && length != 8) return 0;
        return integerFrom(fields_[i].data, length);
    }

private:
    static constexpr int kMost = 16;
    struct Field {
        const char *data = nullptr;
        int length = -1;
    };
    int count_ = 0;
    Field fields_[kMost];
};

}  // namespace pgsql
}  // namespace dq

#endif
