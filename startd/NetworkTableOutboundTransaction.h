#pragma once
// A network table for another startd of the step (212). It holds one
// reference on its table and one on the step's job.
#include "fwork/OutboundTransAction.h"

class QvSwitchTable;
class StartdStep;

class NetworkTableOutboundTransaction : public OutboundTransAction {
public:
    NetworkTableOutboundTransaction(QvSwitchTable* table, StartdStep* step, int seqno);
    // For the retry path: the table, step, sequence number and route kinds,
    // with the counts and flags reset.
    NetworkTableOutboundTransaction(NetworkTableOutboundTransaction& other);
    ~NetworkTableOutboundTransaction() override;

    void set_thread_control() override;
    // Sending between startds is not part of this node's road yet.
    void do_command() override;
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
};
