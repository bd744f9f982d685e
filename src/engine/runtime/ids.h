// Identifiers the engine makes itself: ULIDs for audit events, operational mutations and
// retention runs, and time-ordered row ids for callers that want one.
#pragma once

#include <cstdint>
#include <string>

namespace tarnel::engine {

// A new ULID: 26 upper-case Crockford base-32 characters, the first 10 encoding the Unix time
// in milliseconds and the last 16 eighty random bits from a cryptographically strong source.
// Ids made in the same millisecond are ordered only by their random part. Cannot fail; safe on
// any thread.
std::string new_id();

// A new row id of 42 characters: Unix seconds (16 lower-case hex digits), "-", the sub-second
// nanoseconds (8 hex digits), "-", a process-wide counter (16 hex digits) that starts at 0 and
// advances by one per call on any thread. A clock set before 1970 gives zeros for the first two
// groups. Cannot fail; safe on any thread.
std::string new_row_id();

// The text of a row id from its three parts.
std::string format_row_id(uint64_t seconds, uint32_t nanos, uint64_t counter);

// The text of a ULID from its 48-bit millisecond time and 80 random bits (10 bytes, big-endian).
std::string format_ulid(uint64_t unix_millis, const uint8_t (&random)[10]);

}  // namespace tarnel::engine
