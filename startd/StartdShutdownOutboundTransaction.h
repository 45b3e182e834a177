#pragma once
// The startd's notice that it shuts down (27): an empty record, no answer,
// never retried. The shutdown waits on the sync until the notice was sent or
// given up; it is released exactly once, also when the queue drops the
// notice without another attempt.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fwork/OutboundTransAction.h"

class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    struct Sync {
        std::mutex lock;
        std::condition_variable cv;
        bool released = false;
        void release();
        void wait();
    };

    explicit StartdShutdownOutboundTransaction(std::shared_ptr<Sync> collector_sync);
    ~StartdShutdownOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    std::shared_ptr<Sync> collector_sync;
};
