#pragma once
// What a daemon tells its own node's master about the central roles.
//
// CMtimeoutOutboundTransaction (66) and RESDtimeoutOutboundTransaction (192):
// the process could not reach its central manager or resource manager at
// that host (one XDR string). RoleAnnouncementOutboundTransaction: the
// role's daemon announces itself after its start (67 the central manager,
// 193 the resource manager, 189 the region manager); nothing follows the
// header, the master knows the sender from the connection. None reads an
// answer.
//
// CentralRoleQueue: the stream queue to the central manager or the resource
// manager. When an attempt to a host fails it queues the time-out naming
// that host to this node's master, once per outage: again only after a
// delivery to that host has succeeded. The master's own queues report
// nothing (it would tell itself).
#include <mutex>
#include <set>
#include <string>

#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(const string& central_manager);
    ~CMtimeoutOutboundTransaction() override;
    void do_command() override;
    // Not tried again: the next outage reports anew.
    int reInit(int) override { return DEQUEUE; }

private:
    string central_manager;
};

class RESDtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit RESDtimeoutOutboundTransaction(const string& resource_manager);
    ~RESDtimeoutOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return DEQUEUE; }

private:
    string resource_manager;
};

class RoleAnnouncementOutboundTransaction : public OutboundTransAction {
public:
    explicit RoleAnnouncementOutboundTransaction(int command);
    ~RoleAnnouncementOutboundTransaction() override;
    void do_command() override;
    // The master listens before it starts its daemons: a failure is not
    // tried again.
    int reInit(int) override { return DEQUEUE; }
};

class CentralRoleQueue : public MachineStreamQueue {
public:
    // timeout_command: 66 (CMtimeoutCmd) or 192 (RESDtimeoutCmd).
    CentralRoleQueue(const char* service, int port, SocketFamily family, int tolerance, int timeout_command);
    // Time-outs queued so far (tests wait for their own action's).
    long timeoutsQueued() const;
    // Queues one time-out to this node's master (the port of the masters):
    // nonzero when queued.
    static int queueTimeout(int timeout_command, const string& host);

protected:
    ~CentralRoleQueue() override;
    void attemptSucceeded(OutboundTransAction* t) override;
    void attemptFailed(OutboundTransAction* t) override;

private:
    int timeout_command_;
    mutable std::mutex lock_;
    std::set<std::string> down_;  // hosts reported and not reached since
    long queued_ = 0;
};
