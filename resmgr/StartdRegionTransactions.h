#pragma once
// The startds' reports: machine report (20), shutdown notice (27) and
// adapter list (120). Each is received whole and queued as a local
// transaction on the sending machine's local queue, which applies it later.
#include <chrono>

#include "config/QvMachine.h"
#include "fwork/OutboundTransAction.h"
#include "resmgr/InboundColTransAction.h"
#include "util/String.h"

class ResMgrMachine;
class RmEvent;
struct datum;

// What the startd reports' steps share: the hand-over of an event to the
// registrations (which take it over under the "scheduler_registrations"
// lock); without a daemon the event is released.
namespace StartdReportSteps {
void queueEvent(RmEvent* e);
}  // namespace StartdReportSteps

// 20: the startd's machine report; ignored when region managers carry the
// startds' data (this daemon's machine belongs to a region).
class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// 27: the startd's shutdown notice; empty record, no answer.
class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// 120: a startd's whole adapter list.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    SendAllAdaptersInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// The local transactions (never sent): each holds its machine, without a
// reference (machine records live as long as the daemon), and its buffer.
class StartdInfoLocalTransaction : public OutboundTransAction {
public:
    StartdInfoLocalTransaction(ResMgrMachine* m, datum* buffer);
    ~StartdInfoLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
    // Made when the report was received whole: the apply's latency is traced
    // from here (under D_MACHINE).
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

class StartdShutdownLocalTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownLocalTransaction(ResMgrMachine* m);
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* startd_machine;
};

class SendAllAdaptersLocalTransaction : public OutboundTransAction {
public:
    SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* buffer);
    ~SendAllAdaptersLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
};

