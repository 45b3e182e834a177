/*
 * Maps each reservation return code to its own name as a string literal, which callers must not
 * free; other values share one fallback text.
 */
#include "reservation/ReservationRc.h"

const char* reservation_rc(int code) {
    switch (code) {
        case RESERVATION_OK: return "RESERVATION_OK";
        case RESERVATION_FAILED: return "RESERVATION_FAILED";
        case RESERVATION_NO_CM_ANSWER: return "RESERVATION_NO_CM_ANSWER";
        case RESERVATION_NO_NUMBER: return "RESERVATION_NO_NUMBER";
        case RESERVATION_STEP_NOT_QUEUED: return "RESERVATION_STEP_NOT_QUEUED";
        default: return "unknown reservation return code";
    }
}
