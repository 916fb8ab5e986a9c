// Entries whose every byte follows from their number, so that a reader can
// tell a whole entry from a torn or invented one without asking the writer.
// The bytes after the 8-byte number include NULs on purpose.
#ifndef VUMO_RELIABILITY_ENTRIES_H
#define VUMO_RELIABILITY_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <string>

// The entry numbered id: the number (8 bytes, little-endian), then 0 to
// maxPayload bytes, their count and values drawn from id.
std::string EntryFor(int64_t id, size_t maxPayload);

// The number of data when it is exactly EntryFor(number, maxPayload); -1
// when it is not (too short, wrong length or a wrong byte).
int64_t EntryNumber(const char *data, size_t size, size_t maxPayload);

// The key of the entry numbered id on a keyed queue: keyLength bytes drawn
// from id, the first of them below 0xff, so that every such key sorts
// before StopKey(keyLength).
std::string KeyFor(int64_t id, size_t keyLength);

// The key of a keyed queue's stop entries: keyLength bytes of 0xff.
inline std::string StopKey(size_t keyLength) { return std::string(keyLength, '\xff'); }

// The zero-length entry that tells a consumer to stop.
inline bool IsStopEntry(size_t size) { return size == 0; }

#endif
