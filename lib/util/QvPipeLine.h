#pragma once
// The data of one record passed on from node to node while it arrives: one
// producer fills it (the read from the stream it came on, or a block set
// whole) and several consumers write it to their own streams meanwhile,
// each waiting on pipe_cond for more.
//
// Wire form: an XDR int, the total size in bytes; then pieces until the
// total is reached, each an XDR int count (1 to PieceMax) followed by that
// many bytes as XDR opaque (padded to four bytes).
#include <rpc/xdr.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class QvPipeLine {
public:
    static constexpr int PieceMax = 64 * 1024;
    // What the producer reads before the consumers may write it on.
    static constexpr int Slice = 4096;

    QvPipeLine() = default;
    QvPipeLine(const QvPipeLine&) = delete;
    QvPipeLine& operator=(const QvPipeLine&) = delete;
    ~QvPipeLine() = default;

    // The whole data at once (a copy): size known and all of it available.
    void setData(const void* p, int size);
    // The producer: reads the total (at most max_total) and every piece into
    // the pipeline. 0 on failure, which sets producer_failure and wakes the
    // consumers; 1 when all of it was read.
    int readPipeLine(XDR* x, int max_total);
    // A consumer: writes the data as it becomes available. 1 when written,
    // 0 when the stream failed, -1 when the producer failed.
    int writePipeLine(XDR* x);
    // Consumes what is left unread on the stream (nothing when a read was
    // already made): 1, or 0 when the stream failed.
    int bypassPipeRead(XDR* x, int max_total);
    // Marks the producer failed and wakes every consumer.
    void fail();

    // The size once known (-1 before), the bytes available so far, and a
    // copy of the data (whole only once complete()).
    int totalSize();
    int availSize();
    bool complete();
    bool producerFailed();
    std::vector<char> copyData();

    std::vector<char> data;
    std::mutex pipe_mtx;
    std::condition_variable pipe_cond;
    int32_t total_size = -1;
    int32_t avail_size = 0;
    bool producer_failure = false;
    bool read_made = false;
};
