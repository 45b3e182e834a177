#pragma once
// A network table from another startd of the step (212): read, checked
// against the sender's sequence marks, fanned out to the children while its
// block arrives when it comes from the parent, and handed to the step; the
// reply tells the sender whether the step is known here.
#include "startd/InboundStartd.h"
#include "util/String.h"

class QvSwitchTable;
class StartdStep;

class NetworkTableInboundTransaction : public InboundStartd {
public:
    NetworkTableInboundTransaction(QvStream& stream, Machine* machine);
    ~NetworkTableInboundTransaction() override;

    // Gives up the global control lock while it runs.
    void set_thread_control() override;
    void do_command() override;
    // A startd whose version is not known yet is taken to be of this one's.
    int remoteVersion() override;

    // The longest type name taken from a peer.
    static constexpr unsigned MaxTypeName = 64;
    // The largest scale factor a block may arrive with.
    static constexpr int MaxScaleFactor = 16384;
    // Where the step of a table is looked for (the starter table), with a
    // reference for the caller; tests set their own.
    static StartdStep* (*lookupStep)(const string& step_id);

    QvSwitchTable* network_table = nullptr;
    string hostname;
    // 1 accepted, 2 duplicate, 3 rejected, 4 not from a neighbour, -1 unknown step.
    int ack = -1;

private:
    int scaleFactor();
    void handOver(StartdStep* step);
};
