#pragma once
// A file of keyed, typed records that several processes update: the startd
// and a step's starter both write a step's status file. Every save holds an
// exclusive flock on the file and every read a shared one, so a reader never
// sees half a save, and threads of one process exclude each other too (each
// call opens its own descriptor).
//
// On disk: a 16-byte header (magic, kind), then records appended one after
// another: key, type, length, payload, CRC-32 of those. The last record of a
// key wins. Reading stops at the first record that is cut short or does not
// check out (a writer that died in the middle of an append); the records
// before it stay readable, and the next save cuts the torn tail off before it
// appends. When the file has grown well beyond its live records it is
// rewritten compacted into a temporary file that is renamed over it, still
// under the lock; callers that were waiting notice the new inode and retry.
//
// Nothing is fsynced: the files must outlive the daemon, not the node.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class RecordFile {
public:
    enum value_type : uint32_t { RF_INT = 1, RF_INT64 = 2, RF_RUSAGE = 3, RF_BYTES = 4 };
    enum result : int { RF_OK = 0, RF_EXISTS = 1, RF_FAILURE = 2, RF_NONE = 3 };

    struct Record {
        int key;
        value_type type;
        std::string payload;
    };

    // Bounds on what is read from disk.
    static constexpr uint32_t MaxPayload = 16u << 20;
    static constexpr off_t MaxFileSize = off_t(64) << 20;
    // A file is compacted once it is this big and twice its live size.
    static constexpr off_t CompactAt = 16 << 10;

    // kind tells the file kinds apart (a usage file never reads as a status
    // file); path is used as given.
    RecordFile(const std::string& path, uint32_t kind);

    const std::string& path() const { return path_; }
    // Creates the file exclusively, never through a link: RF_OK for a new
    // file, RF_EXISTS when something is there already, RF_FAILURE otherwise.
    int create();
    // Appends the records in one locked write: RF_OK or RF_FAILURE. A missing
    // file is a failure unless create_missing.
    int save(const std::vector<Record>& records, bool create_missing = false);
    // The last record of key: RF_OK, RF_NONE when there is none, RF_FAILURE
    // when the file cannot be read or the record has another type.
    int restore(int key, value_type type, std::string& payload);
    // Every live record, last value of each key.
    int restoreAll(std::map<int, Record>& out);
    // 1 when a regular file is at the path (a link does not count).
    int exists() const;
    // Unlinks the file: RF_OK, also when it was not there; RF_FAILURE with
    // errno set otherwise.
    int remove();

    // The records of a file's bytes, as a reader sees them; valid_end is
    // where the last good record ends. False when the header is wrong.
    static bool parse(const std::string& bytes, uint32_t kind, std::map<int, Record>& live, size_t& valid_end);
    static std::string encode(const Record& r);
    static std::string header(uint32_t kind);
    static uint32_t crc32(const void* data, size_t n, uint32_t crc = 0);

private:
    // Opens and locks the current inode at the path: the descriptor, or -1.
    int openLocked(int flags, int lock, bool create_missing);
    static bool readAll(int fd, std::string& bytes);
    int compact(int fd, const std::map<int, Record>& live);

    std::string path_;
    uint32_t kind_;
};
