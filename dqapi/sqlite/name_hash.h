// The string hashes of the embedded backend: FNV-1a's steps (xor a byte,
// then multiply by FNV's prime) from an offset basis each caller gives.
// Files on disk depend on their values: never change a caller's basis.
#ifndef VUMO_DQAPI_SQLITE_NAME_HASH_H
#define VUMO_DQAPI_SQLITE_NAME_HASH_H

#include <cstdint>
#include <string>

namespace dq {
namespace sqlite {

// FNV-1a's 64-bit offset basis, for a hash that is FNV-1a exactly.
constexpr uint64_t kFnvBasis64 = 14695981039346656037ull;

inline uint64_t nameHash64(const std::string &name, uint64_t basis) {
    uint64_t h = basis;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h;
}

inline uint32_t nameHash32(const std::string &name, uint32_t basis) {
    uint32_t h = basis;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace sqlite
}  // namespace dq

#endif
