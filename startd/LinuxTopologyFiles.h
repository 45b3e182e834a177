#pragma once
// Reading the kernel's topology directories under the system prefix. While
// a LinuxTopologySnapshot lives on the thread, each path is read once.
#include <string>
#include <vector>

#include "util/String.h"

namespace lxtopo {

struct Entry {
    std::string name;
    int number;
};

// The entries of a directory whose name contains `word` and whose text
// from position `from` on is a decimal number of 0 or more, ascending by
// number (the kernel lists them so). False, with errno kept, when the
// directory cannot be opened.
bool scan(const std::string& dir, const char* word, size_t from, std::vector<Entry>& out);
// CPU entries ("cpu" + N) and node entries ("node" + M).
inline bool cpus(const std::string& dir, std::vector<Entry>& out) { return scan(dir, "cpu", 3, out); }
inline bool nodes(const std::string& dir, std::vector<Entry>& out) { return scan(dir, "node", 4, out); }

bool exists(const std::string& path);

// The first line of a file, at most `max` characters: 1 read, 0 nothing
// could be read, -1 the file cannot be opened (errno kept).
int firstLine(const std::string& path, int max, std::string& line);

// The first byte of a file: 1 read, 0 nothing could be read (errno kept),
// -1 the file cannot be opened (errno kept).
int firstByte(const std::string& path, char& c);

// The system paths of the topology.
std::string cpuDir();   // ".../sys/devices/system/cpu/"
std::string nodeDir();  // ".../sys/devices/system/node/"
std::string nodeDir(int node);

}  // namespace lxtopo
