#pragma once
// How a step is ended on request: removed, vacated, held by the user or
// the system, or only signalled.
enum TerminateType_t : int {
    TERMINATE_BY_REMOVE = 0,
    TERMINATE_BY_VACATE = 1,
    TERMINATE_BY_USER_HOLD = 2,
    TERMINATE_BY_SYSTEM_HOLD = 3,
    TERMINATE_BY_SIGNAL = 4,
};

// The kind's name without its prefix; "UNKNOWN" for any other value.
inline const char* enum_to_string(TerminateType_t t) {
    switch (t) {
        case TERMINATE_BY_REMOVE: return "REMOVE";
        case TERMINATE_BY_VACATE: return "VACATE";
        case TERMINATE_BY_USER_HOLD: return "USER_HOLD";
        case TERMINATE_BY_SYSTEM_HOLD: return "SYSTEM_HOLD";
        case TERMINATE_BY_SIGNAL: return "SIGNAL";
    }
    return "UNKNOWN";
}
