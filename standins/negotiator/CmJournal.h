#pragma once
// The stand-in's journal: one line per transaction in or out, flushed as it
// is written, so a test or a person can follow the road. Each line is
// space-separated key=value pairs, always in this order:
//
//   time=<seconds since the epoch> dir=in|out cmd=<command> peer=<host>
//   [id=<step or job id>] [<key>=<value>]... [answer=<int>]
//
// Values never hold spaces (they are replaced by '_'); nothing secret is
// ever written. A value that lists several items separates them with ','.
// Keys by command (besides error=, problem= and note= on faults):
//
//   3 out     machine= dispatched= (answer= when one came)
//   7, 171    steps= (binding= for 171)
//   9-12, 98, 99, 114, -1 in   dispatched= [code=] [machine=]
//             [hold_and_vacate=] applied=0|1
//   19 in     bytes= running= pending= starting= idle= unexpanded= held=
//             removed= remove_pending= completed= not_run= state= steps=
//   25 out    jobs= count=
//   40 in     type= user= [steps=] [jobs=] changed=
//   153 in    table= entries= [usage=<name>:<type>:<cpu seconds>,...]
//   228 in    groups= machines= applied=0|1
//             [list=<name>:<version>:<available>:<slots>,...]
//   259 in    nodes= [states=<name>:<code>,...]
//   90        limit=
//   47, 170, 229 in   (nothing more)
//   169 in    startd= schedd=
//   111, 112 in   value=<int>|not_an_integer answer=1
//   36 in     host= version= words=<first>,<second>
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
