#pragma once
// While one lives on a thread, that thread's topology reads (lxtopo) answer
// from what the first read of each path found, errno included. The
// managers of one evaluation ask for the same node directories and core
// ids once per core; at a thousand CPUs that is tens of thousands of opens
// for a thousand files. Nothing may write the topology while one lives.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "startd/LinuxTopologyFiles.h"

class LinuxTopologySnapshot {
public:
    // The outermost snapshot of a thread is the one that answers.
    LinuxTopologySnapshot();
    ~LinuxTopologySnapshot();
    LinuxTopologySnapshot(const LinuxTopologySnapshot&) = delete;
    LinuxTopologySnapshot& operator=(const LinuxTopologySnapshot&) = delete;

    // The thread's answering snapshot, or null.
    static LinuxTopologySnapshot* current();

    struct Scan {
        bool ok;
        int err;
        std::vector<lxtopo::Entry> entries;
    };
    // A file's first line as read with the longest length (shorter reads
    // are cut from it) and its first byte.
    struct Line {
        int got;
        int err;
        char first;
        std::string text;
    };

    std::unordered_map<std::string, Scan> scans;
    // Looked up by views, so a part of a path needs no copy.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    template <class V>
    using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

    Map<Line> lines;
    // A node's CPU link and the CPU directory it names.
    Map<std::string> aliases;
    // The last path asked for and its line: a caller asks whether a file
    // exists and then reads it.
    std::string lastPath;
    const Line* lastLine = nullptr;
    std::string nodePrefix;  // the node directory, once a link is known
    int nodesReal = -1;  // whether the node directory is a real one (unknown yet)

private:
    bool owner_;
};
