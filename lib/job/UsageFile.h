#pragma once
// A step's usage file, "job_usage.<step id>" in a directory: the dispatch
// usage it is attached to (DispatchUsage::usageFile), written whole by
// fileWrite and read back by fileRead. Same records and locking as the
// status file (RecordFile); a step id that cannot name a file makes every
// call fail without touching the file system.
#include "job/RecordFile.h"
#include "util/String.h"

class DispatchUsage;

class UsageFile {
public:
    static constexpr const char* Prefix = "job_usage";

    UsageFile(const string& dir, const string& step_id);
    explicit UsageFile(const char* path);
    // Detaches itself from its dispatch usage.
    ~UsageFile();
    UsageFile(const UsageFile&) = delete;
    UsageFile& operator=(const UsageFile&) = delete;

    const string& fileName() const { return _file_name; }
    int fileExists() const;
    // Writes the attached dispatch usage (the file is made when missing):
    // 0, or 2 on failure or without a dispatch usage.
    int fileWrite();
    // Reads the file into the attached dispatch usage: 0, 3 for a file that
    // holds no usage yet, 2 on failure.
    int fileRead();
    // 0 (also when the file was not there), or 2.
    int remove();

    DispatchUsage* dispatchUsage() const { return _dispatch_usage; }

private:
    friend class DispatchUsage;
    enum usage_data : int { DISPATCH_TIME = 1, STEP_RUSAGE = 2, STARTER_RUSAGE = 3 };

    string _file_name;
    bool _usable = true;
    RecordFile _file;
    DispatchUsage* _dispatch_usage = nullptr;  // not owned
};
