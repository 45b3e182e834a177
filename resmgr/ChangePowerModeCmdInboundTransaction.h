#pragma once
// 258: suspend or wake a list of nodes, from a schedd that needs suspended
// nodes for a step (source 2, with the step id), from the node power command
// (source 8, answered with one text per host, empty for success) or from
// this daemon itself (source 12). The source is checked against the sender:
// 12 only from this daemon's own machine, 2 only from a daemon on a schedd's
// machine, 8 only from an administrator or a daemon.
#include "fwork/InboundTransAction.h"
#include "util/String.h"

struct PeerIdentity;

class ChangePowerModeCmdInboundTransaction : public InboundTransAction {
public:
    static constexpr const char* RefusedText = "Only the Quarvel administrator may change the power state of nodes.";
    static constexpr const char* UnknownHostText = "is not a machine of this cluster";
    static constexpr const char* UnknownOperationText = "unknown power operation";

    ChangePowerModeCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
    // Whether the sender may send a request of that source.
    static bool senderMay(int source, const PeerIdentity* who, Machine* peer);
};
