#pragma once
// A network table for another startd of the step (212). It holds one
// reference on its table and one on the step's job.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class QvSwitchTable;
class StartdStep;

class NetworkTableOutboundTransaction : public OutboundTransAction {
public:
    NetworkTableOutboundTransaction(QvSwitchTable* table, StartdStep* step, int seqno);
    // For the retry path: the table, step, sequence number and route kinds,
    // with the counts and flags reset.
    NetworkTableOutboundTransaction(NetworkTableOutboundTransaction& other);
    ~NetworkTableOutboundTransaction() override;

    // Gives up the global control lock while it runs.
    void set_thread_control() override;
    // One table: type name and sequence number (peers of 220 and above),
    // the table, a kind's block through the pipeline, then the reply.
    void do_command() override;
    // A startd whose version is not known yet is taken to be of this one's.
    int remoteVersion() override;
    // Again while retry_count stays within retry_max; never after a failed
    // producer or during shutdown; the last failure rejects the step (28).
    int reInit(int attempt) override;

    QvSwitchTable* network_table = nullptr;
    int ack = 0;
    StartdStep* step = nullptr;
    int retry_count = 0;
    int retry_max = 9;
    bool _target_notification_received = false;
    bool _readError = false;
    int seqno = 0;

private:
    void holdStep();
    int scaleFactor();
    int writeBlock(const char* fn);
    void unknownAtTarget(const char* fn, const char* host, const string& step_id, int peer);
};
