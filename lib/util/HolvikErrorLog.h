#pragma once
// The system error log: serious events of a daemon, one line per record with
// the time, the event identifier in hex and the text. The file is appended
// to, never followed through a symbolic link, and created 0600. Until a path
// is set records go nowhere.
#include <cstdint>

#include "util/String.h"

// Well-known identifiers.
constexpr uint32_t HOLVIK_CONFIG_ERROR = 0x7e329831;
constexpr uint32_t HOLVIK_DAEMON_STARTED = 0xaf2764d6;
constexpr uint32_t HOLVIK_DAEMON_DIED = 0xfdd5fa3a;

__attribute__((format(printf, 2, 3))) void HolvikErrorLog(uint32_t id, const char* format, ...);

namespace HolvikErrorLogFile {
// The file records go to (empty: none).
void setPath(const string& path);
string path();
}  // namespace HolvikErrorLogFile
