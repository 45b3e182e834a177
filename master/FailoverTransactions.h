#pragma once
// The transactions between the masters of the central roles' candidates and
// from a node's daemons to its master. None carries an answer: the sender
// writes, ends the record and is done.
//
// Outbound: heartbeats (68, 194, 198) go as one datagram each; a failed
// datagram becomes one stream heartbeat, a failed stream heartbeat is given
// up. Requests (69, 195, 199) are never retried; retiring messages (70, 196,
// 200) always are. Notifications (67, 193, 189) carry the sender's known
// holder as one string, are tried at most twice (never again while the
// master shuts down) and give the global thread control up so that a batch
// to many hosts runs side by side. The version-recording notifications hold
// a barrier of their batch's sender once and release it when destroyed,
// delivered or not.
//
// Inbound: the sender is the connection's or the datagram's source machine,
// never data; the checks of who may send what are the master's.
#include "fwork/InboundTransAction.h"
#include "fwork/OutboundTransAction.h"
#include "master/FailoverRole.h"
#include "util/String.h"

#include <functional>

class QvRegion;
class Semaphore;

// Runs fn with the process's configuration lock held for writing; a read
// hold of the calling thread is given up around it and taken again after.
void withConfigWriteLock(const std::function<void()>& fn);

// 68, 194, 198.
class FailoverHeartbeatOut : public OutboundTransAction {
public:
    FailoverHeartbeatOut(int command, SocketType type);
    ~FailoverHeartbeatOut() override;
    void do_command() override;
    int reInit(int attempt) override;
};

// 69, 195, 199.
class FailoverRequestOut : public OutboundTransAction {
public:
    explicit FailoverRequestOut(int command);
    ~FailoverRequestOut() override;
    void do_command() override;
    int reInit(int attempt) override;
};

// 70, 196, 200: the frame's reInit (tried again every time).
class FailoverRetiringOut : public OutboundTransAction {
public:
    explicit FailoverRetiringOut(int command);
    ~FailoverRetiringOut() override;
    void do_command() override;
};

// 67, 193, 189 (CMnotifyStreamCommandOut and its twins).
class NotifyStreamCommandOut : public OutboundTransAction {
public:
    NotifyStreamCommandOut(RoleKind kind, const string& holder);
    ~NotifyStreamCommandOut() override;
    void do_command() override;
    int reInit(int attempt) override;
    void set_thread_control() override;

    RoleKind kind() const { return kind_; }
    const string& holder() const { return holder_; }
    int retries_left = 1;

protected:
    RoleKind kind_;
    string holder_;
};

// A notification of a batch that records the peer's protocol version: the
// oldest resource manager's (region null) or the region's oldest region
// manager's. barrier (held once for this notification by the batch's
// sender, or null) is released by the destructor; region is a counted
// reference taken here and released there.
class VersionNotifyOut : public NotifyStreamCommandOut {
public:
    VersionNotifyOut(RoleKind kind, const string& holder, QvRegion* region, Semaphore* barrier);
    ~VersionNotifyOut() override;
    void do_command() override;

private:
    QvRegion* region_;
    Semaphore* barrier_;
};

// The fifteen inbound classes: one per command, sharing their body.
class FailoverCommandIn : public InboundTransAction {
public:
    FailoverCommandIn(QvStream& stream, Machine* machine, int command);
    ~FailoverCommandIn() override;
    void do_command() override;

private:
    int command_;
    string name_;  // central_manager, resource_manager or regional_manager
};

template <int Command>
class FailoverIn : public FailoverCommandIn {
public:
    FailoverIn(QvStream& stream, Machine* machine) : FailoverCommandIn(stream, machine, Command) {}
};
