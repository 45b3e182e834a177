#pragma once
// The local start of a step (command 157, run in the startd itself on an
// in-process queue): rebuilds the job from the start order, trims it to this
// node (enableRoute), places the step in the tree of startds, hands it to
// acceptance and the starter table and writes the outcome into the
// communique's status word.
//
// The status word and the semaphore belong to the communique's delivery,
// which may stop waiting (its delivery time-out) before the start ends. The
// delivery keeps both until the semaphore is released; an outcome that comes
// after the time-out is logged and dropped instead of written.
#include <chrono>
#include <functional>

#include "fwork/OutboundTransAction.h"
#include "sdo/stream/Datum.h"

class HierarchicalCommunique;
class Job;
class MachineQueue;
class Semaphore;
class StartdJobStartOrder;
class StartdStep;

class LocalJobStartTransaction : public OutboundTransAction {
public:
    LocalJobStartTransaction(Semaphore* sem, int* status, HierarchicalCommunique& hc, StartdJobStartOrder* order);
    ~LocalJobStartTransaction() override;

    // Runs beside other transactions: no control token.
    void set_thread_control() override {}
    void do_command() override;
    int reInit(int) override { return DEQUEUE; }
    // Only this node's part of the job is written into the trimmed buffer.
    int enableRoute(Element* e) override;

    // The queue the transaction runs on: its reference goes with the start.
    void holdQueue(MachineQueue* q) { queue_ref_ = q; }
    // The outcome the status word gets.
    int outcome() const { return outcome_; }
    // Tests hold a start here (after the job is rebuilt, before the step
    // is placed).
    static std::function<void()> beforePlacement;

private:
    // Frees the trimmed buffer; a second call does nothing.
    void releaseData();
    int place(StartdStep* s);

    Semaphore* _semaphore;
    int* _status;
    HierarchicalCommunique* hic;
    StartdJobStartOrder* order;
    Job* full_job = nullptr;
    datum _data;
    Job* job = nullptr;
    StartdStep* step = nullptr;
    int _depth = 0;
    int oldest_qv_version = 0;
    int outcome_ = 1;
    MachineQueue* queue_ref_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
};
