/*
 * Moves one record from an incoming XDR stream to several outgoing ones while it is still
 * arriving. The producer publishes the total, then raises avail_size under pipe_mtx and notifies;
 * each consumer waits until avail_size passes what it has sent, then writes with the lock
 * released. That relies on data keeping its storage and on bytes below avail_size staying
 * unchanged.
 */
#include "util/QvPipeLine.h"

#include <algorithm>
#include <cstring>

void QvPipeLine::setData(const void* p, int size) {
    std::lock_guard<std::mutex> g(pipe_mtx);
    if (size < 0) size = 0;
    data.assign(static_cast<const char*>(p), static_cast<const char*>(p) + size);
    total_size = size;
    avail_size = size;
    producer_failure = false;
    pipe_cond.notify_all();
}

void QvPipeLine::fail() {
    std::lock_guard<std::mutex> g(pipe_mtx);
    producer_failure = true;
    pipe_cond.notify_all();
}

int QvPipeLine::readPipeLine(XDR* x, int max_total) {
    {
        std::lock_guard<std::mutex> g(pipe_mtx);
        // Set before the stream is touched, so a later bypassPipeRead leaves the stream alone even
        // if this read fails.
        read_made = true;
    }
    int total = 0;
    if (!xdr_int(x, &total) || total < 0 || total > max_total) {
        fail();
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(pipe_mtx);
        // Sized once: the bytes already there never move while consumers
        // write them.
        data.assign(static_cast<size_t>(total), 0);
        total_size = total;
        avail_size = 0;
        pipe_cond.notify_all();
    }
    int have = 0;
    while (have < total) {
        int n = 0;
        // The last test keeps a piece inside the storage: with a total of 100 and 60 bytes read, a
        // count of 50 is refused.
        if (!xdr_int(x, &n) || n < 1 || n > PieceMax || n > total - have) {
            fail();
            return 0;
        }
        // A piece is taken in slices, each given to the consumers at once:
        // every slice but the last is a multiple of four bytes, so together
        // they read as the one padded opaque.
        for (int left = n; left > 0;) {
            // A piece of 10001 bytes is read as 4096, 4096 and 1809; only the last slice has
            // padding to consume, 3 bytes here.
            const int slice = left > Slice ? Slice : left;
            if (!xdr_opaque(x, data.data() + have, static_cast<u_int>(slice))) {
                fail();
                return 0;
            }
            have += slice;
            left -= slice;
            std::lock_guard<std::mutex> g(pipe_mtx);
            avail_size = have;
            pipe_cond.notify_all();
        }
    }
    return 1;
}

int QvPipeLine::writePipeLine(XDR* x) {
    int total;
    {
        std::unique_lock<std::mutex> g(pipe_mtx);
        // A total of 0 counts as known, so an empty record sends just its size and returns 1.
        pipe_cond.wait(g, [&] { return producer_failure || total_size >= 0; });
        if (producer_failure) return -1;
        total = total_size;
    }
    if (!xdr_int(x, &total)) return 0;
    int sent = 0;
    while (sent < total) {
        int upto;
        {
            std::unique_lock<std::mutex> g(pipe_mtx);
            pipe_cond.wait(g, [&] { return producer_failure || avail_size > sent; });
            // Failure wins over bytes still unsent. The total has already gone out by now, so the
            // receiver is left with an incomplete record.
            if (producer_failure) return -1;
            upto = avail_size;
        }
        // Outgoing pieces need not match the incoming ones. With 100000 bytes available and none
        // sent, this piece is 65536 and the next starts at that offset.
        int n = std::min(upto - sent, PieceMax);
        if (!xdr_int(x, &n) || !xdr_opaque(x, data.data() + sent, static_cast<u_int>(n))) return 0;
        sent += n;
    }
    return 1;
}

int QvPipeLine::bypassPipeRead(XDR* x, int max_total) {
    {
        std::lock_guard<std::mutex> g(pipe_mtx);
        if (read_made) return 1;
        read_made = true;
    }
    int total = 0;
    if (!xdr_int(x, &total) || total < 0 || total > max_total) return 0;
    std::vector<char> scratch;
    int have = 0;
    while (have < total) {
        int n = 0;
        if (!xdr_int(x, &n) || n < 1 || n > PieceMax || n > total - have) return 0;
        scratch.resize(static_cast<size_t>(n));
        if (!xdr_opaque(x, scratch.data(), static_cast<u_int>(n))) return 0;
        have += n;
    }
    return 1;
}

int QvPipeLine::totalSize() {
    std::lock_guard<std::mutex> g(pipe_mtx);
    return total_size;
}

int QvPipeLine::availSize() {
    std::lock_guard<std::mutex> g(pipe_mtx);
    return avail_size;
}

bool QvPipeLine::complete() {
    std::lock_guard<std::mutex> g(pipe_mtx);
    return total_size >= 0 && avail_size == total_size && !producer_failure;
}

bool QvPipeLine::producerFailed() {
    std::lock_guard<std::mutex> g(pipe_mtx);
    return producer_failure;
}

std::vector<char> QvPipeLine::copyData() {
    std::lock_guard<std::mutex> g(pipe_mtx);
    // Only the filled front part is copied; the rest of data is still zeros while a read is under
    // way.
    return std::vector<char>(data.begin(), data.begin() + avail_size);
}
