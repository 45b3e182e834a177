#pragma once
// Debug categories of the 64-bit print mask, the one table of their names. A line
// prints when its flags meet the printer's mask; D_CATALOG marks a catalog message
// (set, number and default text follow the flags in the argument list). Masks in
// the configuration (<DAEMON>_DEBUG) are these bits.
#include <cstdint>

constexpr uint64_t D_ALWAYS       = 0x1ULL;               // errors and the daemon log's basic lines
constexpr uint64_t D_DISPLAY      = 0x2ULL;               // displays of tables and objects (starter table, step dumps, change bits)
constexpr uint64_t D_FILTER       = 0x8ULL;               // command filters and limits sent to peers
constexpr uint64_t D_THREAD       = 0x10ULL;              // thread allocation traces
constexpr uint64_t D_LOCK         = 0x20ULL;              // lock traces
constexpr uint64_t D_XDR          = 0x40ULL;              // record streams: ends of records, re-usable streams
constexpr uint64_t D_CATALOG      = 0x80ULL;              // catalog message: set, number and default text follow
constexpr uint64_t D_CKPT         = 0x200ULL;             // checkpoint and migration
constexpr uint64_t D_ROUTE        = 0x400ULL;             // routing of data object attributes
constexpr uint64_t D_TREES        = 0x8000ULL;            // displays of the daemon's job and step trees
constexpr uint64_t D_MACHINE_REF  = 0x10000ULL;           // machine reference traces (with D_REFCOUNT)
constexpr uint64_t D_FULLDEBUG    = 0x20000ULL;           // details of the daemon's work: step states, starts and ends, energy, fair share
constexpr uint64_t D_MACHINE      = 0x80000ULL;           // machine records and their queues
constexpr uint64_t D_DAEMON       = 0x100000ULL;          // the daemon's commands, transactions, signals and timers
constexpr uint64_t D_HIERARCHY    = 0x200000ULL;          // hierarchical communication, job buffers, destinations
constexpr uint64_t D_SPOOL        = 0x1000000ULL;         // the spool (job queue, credentials) and the database
constexpr uint64_t D_HEARTBEAT    = 0x2000000ULL;         // adapter heartbeat states
constexpr uint64_t D_QUEUE        = 0x4000000ULL;         // machine queue enqueues
constexpr uint64_t D_HISTORY      = 0x20000000ULL;        // history files and failure roll-ups
constexpr uint64_t D_SEVERE       = 0x80000000ULL;        // a command's standard-error printer and its severe lines
constexpr uint64_t D_RESERVATION  = 0x100000000ULL;       // reservations
constexpr uint64_t D_REFCOUNT     = 0x200000000ULL;       // reference-count traces
constexpr uint64_t D_MULTICLUSTER = 0x800000000ULL;       // scale-across jobs and cluster attributes
constexpr uint64_t D_FAIRSHARE    = 0x2000000000ULL;      // fair share
constexpr uint64_t D_AFFINITY    = 0x4000000000ULL;      // the CPU affinity table
constexpr uint64_t D_ACCOUNTING   = 0x8000000000ULL;      // accounting events and usages
constexpr uint64_t D_COMMAND      = 0x20000000000ULL;     // command arrival traces ("@@@ ...")
constexpr uint64_t D_NETWORKS     = 0x80000000000ULL;     // a step's number of networks
constexpr uint64_t D_LOCKLOG      = 0x100000000000ULL;    // loglock records
