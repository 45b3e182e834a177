#pragma once
// The master's configuration service: the raw configuration buffers for a
// configurator (79), its withdrawal (224) and the statistics of the
// configuration in use (13), with the queue of host registrations that one
// thread at a time carries to the database.
//
// 79 and 224 only queue a request for the peer's own name (the connection's
// machine, never data of the request); the database work runs on the
// registration thread, outside the control token and every lock of the
// master. From a peer authenticated as a user neither is dispatched.
#include "fwork/InboundTransAction.h"
#include "util/String.h"

// One queued registration or deregistration; the queue owns it.
class RegRequest {
public:
    enum QvRegistrationType { QV_REGISTER_HOST = 0, QV_DEREGISTER_HOST = 1 };
    RegRequest(QvRegistrationType type, const char* host) : _reg_type(type), _reg_host(host ? host : "") {}
    virtual ~RegRequest() = default;

    QvRegistrationType _reg_type;
    string _reg_host;
};

// 79: ack 0, the count of raw buffers and each buffer; -1 when the
// configuration does not come from the database. The peer is registered
// in every case but a count that could not be sent.
class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    InboundRawConfiguratorTransAction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// 224: the peer is deregistered; nothing is answered.
class DeregisterHostCommandIn : public InboundTransAction {
public:
    DeregisterHostCommandIn(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// 13: one pass of the database-configuration thread (which may reconfigure
// the master), then ack 0 and the statistics in use; -1 without a database
// source (at once), -2 without statistics or without that thread. It runs
// beside the other transactions: it gives the control token up.
class QvConfigStatsInboundTx : public InboundTransAction {
public:
    // The route word of the statistics object.
    static constexpr unsigned StatsRoute = 0xd900000d;

    QvConfigStatsInboundTx(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;
};
