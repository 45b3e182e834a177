#pragma once
// The energy tag commands' calls besides the query: the removal (248) and
// the date of qvrrmetag's "-t".
#include <ctime>

class QvError;

// Asks the resource manager (the first of the configured ones that answers)
// to remove the energy policy tags of user, narrowed by the tag name, the
// job or step identifier (each null or empty for none) and the deadline
// (only tags last used before it; 0 for none). The resource manager decides
// whose tags the sender may remove. 0 with *count the number removed (0:
// none matched); QVR_API_COMM_ERROR (1) when no resource manager answered;
// another nonzero result with *errObj a new error object (the caller
// deletes it), among them a removal the resource manager refused or failed.
int qvr_remove_energy_tags(void* handle, const char* user, const char* etag, const char* job, time_t deadline,
                           int* count, QvError** errObj);

// The size of the date buffer of get_start_date and time_cvt: "MMDDYYYYhhmm"
// and its terminating null.
constexpr int QVR_DATE_BUFFER = 13;

// Reads the date word of keyword ("MM/DD/YYYY" or "MM/DD/YY", month and
// day of one or two digits; a two-digit year 69 to 99 is 19YY, 00 to 68
// 20YY) into buffer (QVR_DATE_BUFFER bytes) as "MMDDYYYY0000". text is the
// word as the user typed it, caller the program; neither is printed. 0, or
// 1 when the word is not of these forms (buffer unchanged).
int get_start_date(const char* word, const char* text, const char* keyword, char* buffer, const char* caller);

// The local time of the "MMDDYYYYhhmm" buffer (midnight for get_start_date's
// buffers); -1 when it names no such time (02/30/2024, month 13).
time_t time_cvt(const char* buffer, const char* keyword, const char* caller);
