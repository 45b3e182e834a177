#pragma once
// The record stream of a peer's connection. Besides what ConnectionStream
// knows it tells a record that ended from one whose connection failed, and
// it can hold back the last fragment of a record, so a hostile peer can
// stall in the middle of one.
#include <vector>

#include "fwork/ConnectionStream.h"

class PeerStream : public ConnectionStream {
public:
    // Takes ownership of fd; time-out in seconds (0: the framework's default).
    PeerStream(int fd, int timeout);

    int read(void* buf, unsigned len) override;
    int write(void* buf, unsigned len) override;

    // Reads what is left of the current record (at most limit bytes): true
    // when the record ended, false when the connection failed or stalled
    // first, or the record was longer than limit.
    bool readRestOfRecord(std::vector<unsigned char>& out, size_t limit);
    // What is left of the current record of any stream, four bytes at a time
    // (XDR keeps to four-byte units); the bytes are appended to out.
    static void takeRest(QvStream& s, std::vector<unsigned char>& out, size_t limit);

    // While on, a write that carries the last fragment of a record is not
    // sent (the stream believes it was): the peer never ends that record.
    void holdLastFragment(bool on) { hold_last_ = on; }
    bool heldBack() const { return held_back_; }

private:
    bool io_failed_ = false;
    bool hold_last_ = false;
    bool held_back_ = false;
};
