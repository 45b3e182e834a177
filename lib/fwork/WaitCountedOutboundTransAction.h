#pragma once
// An outbound transaction whose kind counts how many of its transactions
// wait on a queue (queued and not started, or waiting for a retry), so that
// a timer adds no second one while one waits. Each Kind has its own count.
#include <atomic>

#include "fwork/OutboundTransAction.h"

template <class Kind>
class WaitCountedOutboundTransAction : public OutboundTransAction {
public:
    using OutboundTransAction::OutboundTransAction;
    ~WaitCountedOutboundTransAction() override { setWaiting(false); }

    static int waiting() { return waiting_.load(); }

    void enqueued(MachineQueue* q) override {
        OutboundTransAction::enqueued(q);
        setWaiting(true);
    }
    void start() override {
        setWaiting(false);
        OutboundTransAction::start();
    }
    void requeue() override {
        OutboundTransAction::requeue();
        setWaiting(true);
    }
    void dequeued() override {
        setWaiting(false);
        OutboundTransAction::dequeued();
    }

private:
    void setWaiting(bool on) {
        if (waiting_self_.exchange(on) != on) waiting_ += on ? 1 : -1;
    }

    std::atomic<bool> waiting_self_{false};
    static inline std::atomic<int> waiting_{0};
};
