#pragma once
// Exchanges a transaction's hold of the process's configuration lock for
// the write lock while the transaction changes what others read, and back.
// A thread that held no read lock just takes and gives up the write lock.
//
// The configuration lock is taken before the global control token, never
// while holding it: a transaction that waited for the write lock with the
// token would keep out the readers it waits for. So the token is given up
// while the write lock is awaited and taken again once it is held.
class ConfigWriteSwap {
public:
    void toWrite(const char* function);
    // Gives up the write lock and takes the read lock again when toWrite
    // gave one up.
    void toRead(const char* function);

private:
    bool had_read_ = false;
    bool writing_ = false;
};
