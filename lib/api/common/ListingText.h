#pragma once
// The text forms the job and machine listings share. Each form is fixed here
// (and in commands/README.md) so that listings read the same everywhere.
#include <cstdint>
#include <ctime>

#include "util/String.h"

class CpuUsage;

// Local time as "%a %b %d %H:%M:%S %Y" ("Thu Jan 01 00:00:00 1970");
// a time of 0 or below (no date) is the empty text.
string NLS_Time_r(time_t t);

// A byte count scaled by 1024 to the largest unit it reaches ("b", "kb",
// "mb", "gb", "tb", "pb", "eb"). Format2 always shows three decimals
// ("1.500 kb", "512 b" below one kilobyte); Format3 drops trailing zero
// decimals and a bare point ("1.5 kb", "2 gb", "512 b"). A negative count
// is shown as the plain decimal.
string AbbreviatedByteFormat2(int64_t bytes);
string AbbreviatedByteFormat3(int64_t bytes);

// The word the three limit forms below show for an unlimited limit: a
// negative value or the largest one.
constexpr const char* UnlimitedWord = "unlimited";
// Seconds as "HH:MM:SS" followed by " (N seconds)" ("01:02:05 (3725
// seconds)"; hours grow past two digits).
string FormatTimeLimit(int64_t seconds);
// Bytes as AbbreviatedByteFormat3 followed by " (N bytes)".
string FormatByteLimit(int64_t bytes);
// A count in decimal ("1024").
string FormatUnitLimit(int64_t units);

// A soft limit never exceeds its hard limit: an unlimited soft limit, or one
// above a set hard limit, takes the hard limit's value.
void AdjustSoftLimit64(int64_t hard, int64_t& soft);
void AdjustSoftLimit32(int hard, int& soft);

// The island requirement of a topology: "island(N)" for one count,
// "island(N,M)" when the second differs.
string formatIslandTopology(int first, int second);

// One adapter requirement: "(name,protocol,subsystem,sharing,level,
// instances=N)" with subsystem "US" (0) or "IP", sharing "shared" (0) or
// "not_shared", level "LOW" (0), "AVERAGE" (1) or "HIGH" (2).
string formatAdapterReq(const char* name, const char* protocol, int subsystem, int sharing, int comm_level,
                        int instances);

// A core request: "core(N)" (kind 1) or "cpu(N)" (kind 2); any other kind
// (no request) is the empty text.
string formatPCoreReq(int kind, int count);

// Resource set kinds: RSET_MCM_AFFINITY 0, RSET_CONSUMABLE_CPUS 1,
// RSET_USER_DEFINED 2, RSET_NONE 3; others "RSET_UNKNOWN".
const char* rsetKindText(int kind);
// The three affinity options, each by its own list: memory (MCM_MEM_NONE 0,
// MCM_MEM_PREF 1, MCM_MEM_REQ 2), adapter (MCM_SNI_NONE 0, MCM_SNI_PREF 1,
// MCM_SNI_REQ 2), task placement (MCM_DISTRIBUTE 0, MCM_ACCUMULATE 1); a
// value outside its list is the empty text.
const char* affinityMemText(int v);
const char* affinityAdapterText(int v);
const char* affinityPlacementText(int v);

// The CPUs of a usage as ascending ranges joined by "+" ("0-3+8"); empty
// for no CPUs. The MCM is not shown.
string cpuUsageText(const CpuUsage& usage);

// A machine's and a task instance's state for a step by name ("RUNNING",
// "UNKNOWN" outside the list); instances carry the machine state codes.
const char* statusStateName(int state);
const char* taskInstanceStateName(int state);

// The host up to its first "."; empty for null.
string trim_domain(const char* host);
