#pragma once
// What a daemon's log printer is set up from.
#include "util/String.h"

class DaemonLog {
public:
    DaemonLog(const string& file, const string& debugFlags, int max, int truncate, int maxBufferLog)
        : _file_name(file), _debug_flags(debugFlags), _max(max), _truncate(truncate),
          _max_buffer_log(maxBufferLog) {}

    string _file_name;
    string _debug_flags;  // names (or numbers) of the debug flags
    int _max;             // maximum log size in bytes; 0 = no limit
    int _truncate;        // nonzero: empty the log when it is opened
    int _max_buffer_log;  // log buffer size in bytes; 0 = no buffer
};
