#pragma once
// The return codes of reservation requests and their texts.
enum ReservationRc : int {
    RESERVATION_OK = 0,
    RESERVATION_FAILED = -1,
    RESERVATION_NO_CM_ANSWER = -8,
    RESERVATION_NO_NUMBER = -9,
    RESERVATION_STEP_NOT_QUEUED = -15,
};

// The text of a code; "unknown reservation return code" for any other.
const char* reservation_rc(int code);
