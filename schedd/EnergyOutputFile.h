#pragma once
// A user's energy output file. It is opened as its owner in a child process
// (lib/fwork/RunAsUser) that hands the descriptor back, so the file belongs
// to the owner, a link in its place is not followed, and the daemon's own
// threads never run under another effective user.
#include <cstdio>

#include "util/String.h"

class EnergyOutputFile {
public:
    EnergyOutputFile(const string& path, const string& stepId, int uid, int gid);
    virtual ~EnergyOutputFile();
    EnergyOutputFile(const EnergyOutputFile&) = delete;
    EnergyOutputFile& operator=(const EnergyOutputFile&) = delete;

    // Opens for appending ("a") or writing ("w"): 0, or -1.
    virtual int open(const char* mode);
    // The fputs result; -1 when not open.
    virtual int printToFile(const char* text);
    virtual void close();

    const string& fileName() const { return file_name; }
    int uid() const { return fuid; }
    int gid() const { return fgid; }

protected:
    string file_name;
    string step_id;
    int fgid;
    int fuid;
    FILE* engfp = nullptr;
};
