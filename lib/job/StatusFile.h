#pragma once
// A step's status file, "job_status.<step id>" in a directory: keyed records
// of the step's state and settings that the startd and the step's starter
// both write (see RecordFile for the locking and the on-disk form).
//
// Each key has one value type: int, 64-bit, rusage, or bytes (strings and
// the other variable-length keys above END_FIXED_LEN_DATA). A save or restore
// with another type fails. An empty string is a record; a missing record
// restores as STATUS_FILE_NONE.
//
// A step id that cannot name a file ("", ".", "..", or holding '/' or a NUL)
// never forms a path: the object is logged as unusable and every call fails
// without touching the file system.
#include <cstdint>

#include "job/RecordFile.h"
#include "job/Rusage.h"
#include "util/String.h"

class StatusFile {
public:
    enum status_data : int {
        USERID = 0,
        STATE = 1,
        ACCUM_USAGE = 2,
        STARTER_USAGE = 3,
        MASTER_EXIT_STATUS = 4,
        START_TIME = 5,
        STARTER_PID = 6,
        EXCLUSIVE_ACCOUNTING = 7,
        RUN_EPILOG = 8,
        RUN_UE_EPILOG = 9,
        SWITCH_TABLE = 10,
        PROLOG_RAN = 11,
        UE_PROLOG_RAN = 12,
        TASKCOUNT = 13,
        STEP_HARD_CPU_LIMIT = 14,
        STEP_SOFT_CPU_LIMIT = 15,
        MSG_LEVEL = 16,
        INITIATORS = 17,
        DISPATCH_TIME = 18,
        CHECKPOINTING = 19,
        CKPT_START_TIME = 20,
        CKPT_END_TIME = 21,
        CKPT_RETURN_CODE = 22,
        IS_PRIMARY_NODE = 23,
        JOB_KEY = 24,
        FREE_RSET = 25,
        STEP_HLEVEL = 26,
        HIERARCHICAL_STATUS = 27,
        STEP_CHILDREN = 28,
        STARTD_ENFORCE_WALL_CLOCK = 29,
        ADAPTER_PREEMPTABLE = 30,
        NETWORK_TABLES_SIZE = 31,
        ACCTING_BITS = 32,
        OLDEST_QV_VERSION = 33,
        END_FIXED_LEN_DATA = 100,
        MESSAGE = 101,
        ENV = 102,
        PROLOG_ENV = 103,
        WINDOW = 104,
        CLASS_NAME = 105,
        RSET_LIST = 106,
        SCHEDD_HOST = 107,
        PARENT_NODE_NAME = 108,
        CHILDREN_LIST = 109,
        NETWORK_TABLES = 110,
    };
    enum return_code : int {
        STATUS_FILE_OK = 0,
        STATUS_FILE_EXISTS = 1,
        STATUS_FILE_FAILURE = 2,
        STATUS_FILE_NONE = 3,
        STATUS_FILE_EOF = 4,
    };

    static constexpr const char* Prefix = "job_status";

    // The file of step_id in dir.
    StatusFile(const string& step_id, const string& dir);
    // A file found by its path: the step is read from the name, cut from the
    // right because host names hold dots ("job_status.a.b.c.12.0": host
    // "a.b.c", job 12, step 0). A name that does not parse leaves the host
    // empty and both numbers -1.
    explicit StatusFile(const char* path);
    virtual ~StatusFile() = default;
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // STATUS_FILE_OK for a new file, STATUS_FILE_EXISTS, STATUS_FILE_FAILURE.
    int create();

    int save(status_data key, int value);
    int save(status_data key, int64_t value);
    int save(status_data key, const rusage64& value);
    int save(status_data key, const string& value);
    int save(status_data key, const void* data, int length);

    int restore(status_data key, int& value);
    int restore(status_data key, int64_t& value);
    int restore(status_data key, rusage64& value);
    int restore(status_data key, string& value);
    int restore(status_data key, std::string& bytes);

    // 1 when the file exists.
    int fileExists() const;
    const string& fileName() const { return _file_name; }
    // Removes the file (a missing file is fine): 0, or STATUS_FILE_FAILURE.
    int remove();
    bool usable() const { return _usable; }

    // The value type of a key; 0 for a key that is not in the table.
    static uint32_t valueType(int key);
    // Whether text can be a step id in a file name.
    static bool validStepId(const string& text);

    string _schedd_host;
    int _job_number = -1;
    int _step_number = -1;

protected:
    // Where every save ends up; tests put a failing file in its place.
    virtual int writeRecord(const RecordFile::Record& record);

private:
    int put(status_data key, RecordFile::value_type type, std::string payload);
    int get(status_data key, RecordFile::value_type type, std::string& payload);
    void parseName();

    string _file_name;
    bool _usable = true;
    RecordFile _file;
};
