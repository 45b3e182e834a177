#pragma once
// Debug categories of the 64-bit print mask. A line prints when its flags meet
// the printer's mask; D_CATALOG marks a catalog message (set, number and default
// text follow the flags in the argument list).
#include <cstdint>

constexpr uint64_t D_ALWAYS = 0x1ULL;          // errors and the daemon log's basic lines
constexpr uint64_t D_THREAD = 0x10ULL;         // thread allocation traces
constexpr uint64_t D_LOCK = 0x20ULL;           // lock traces
constexpr uint64_t D_CATALOG = 0x80ULL;        // catalog message: set, number, default text follow
constexpr uint64_t D_FAIRSHARE_TRACE = 0x20000ULL;
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;  // reference-count traces
constexpr uint64_t D_LOCKLOG = 0x100000000000ULL; // loglock records
