#pragma once
// Exchanges a transaction's hold of the process's configuration lock for
// the write lock while the transaction changes what others read, and back.
// A thread that held no read lock just takes and gives up the write lock.
class ConfigWriteSwap {
public:
    // Gives up this thread's read hold (when it has one) and takes the
    // write lock.
    void toWrite(const char* function);
    // Gives up the write lock and takes the read lock again when toWrite
    // gave one up.
    void toRead(const char* function);

private:
    bool had_read_ = false;
    bool writing_ = false;
};
