#pragma once
// The stand-in's journal: one line per transaction in or out, flushed as it
// is written, so a test or a person can follow the road. Each line is
// space-separated key=value pairs, always in this order:
//
//   time=<seconds since the epoch> dir=in|out cmd=<command> peer=<host>
//   [id=<step or job id>] [<key>=<value>]... [answer=<int>]
//
// Values never hold spaces (they are replaced by '_'); nothing secret is
// ever written.
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CmJournal {
public:
    typedef std::vector<std::pair<std::string, std::string>> Fields;
    static constexpr int NoAnswer = -0x7fffffff;

    static CmJournal& the();

    // Opens (appends to) the journal; an empty path journals nothing.
    bool open(const std::string& path);
    void close();
    void write(const char* dir, int command, const std::string& peer, const std::string& id,
               const Fields& fields = {}, int answer = NoAnswer);

private:
    std::mutex lock_;
    FILE* file_ = nullptr;
};
