#pragma once
// One stage of the chain along which network tables pass from node to node:
// the record in transit, guarded by pipe_mtx, with pipe_cond signalled when
// room (avail_size bytes) or data appears, and the producer's failure.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class QvPipeLine {
public:
    QvPipeLine() = default;
    QvPipeLine(const QvPipeLine&) = delete;
    QvPipeLine& operator=(const QvPipeLine&) = delete;
    ~QvPipeLine() = default;

    std::vector<char> data;
    std::mutex pipe_mtx;
    std::condition_variable pipe_cond;
    int32_t avail_size = 0;
    bool producer_failure = false;
};
