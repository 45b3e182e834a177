#pragma once
// The schedd's notice that it shuts down (24): an empty record, no answer,
// never retried. The shutdown waits on the sync until the notice was sent or
// given up; it is released exactly once, also when the queue drops the notice
// without another attempt.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fwork/OutboundTransAction.h"

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
public:
    struct Sync {
        std::mutex lock;
        std::condition_variable cv;
        bool released = false;
        void release();
        void wait();
    };

    // destination: the daemon kind at the other end (collector or resource
    // manager).
    ScheddShutdownOutboundTransaction(std::shared_ptr<Sync> collector_sync, unsigned destination);
    ~ScheddShutdownOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    std::shared_ptr<Sync> collector_sync;
};
