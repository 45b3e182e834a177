#pragma once
// The control request (command 71, stream socket) of an administrator's
// command to a node's master: the control parameters as one object, then
// the master's one integer, 0 when it accepted the sender and -1 when it
// refused it. The answer comes before the master acts; nothing follows it.
//
// A process that holds the cluster secret speaks as a daemon: the
// parameters go sealed (enCryptData). A user's process sends them as they
// are; the connection's credential proves the user they must name.
//
//   CtlParms* p = new CtlParms();  p->type = ...;  p->setUid(...); p->setName(...);
//   int rc = ControlOutboundTransaction::send("node2", p);   // 0, -1 or NoAnswer
#include "fwork/OutboundTransAction.h"

class CtlParms;

class ControlOutboundTransaction : public OutboundTransAction {
public:
    // The result when no answer came: no connection, refused by the
    // transport, or the connection ended before the integer.
    static constexpr int NoAnswer = -2;

    // Holds one reference on p and names command 71 in it.
    explicit ControlOutboundTransaction(CtlParms* p);
    ~ControlOutboundTransaction() override;

    void do_command() override;
    // One attempt: a control request is not sent twice.
    int reInit(int attempt) override;

    CtlParms* parms() const { return _parms; }
    // The master's answer, NoAnswer until one was read.
    int answer() const { return _answer; }

    // Sends p to the master of host, on port (the masters' stream port when
    // negative), and returns the answer or NoAnswer. In a single-threaded
    // process (a command) the request has run when this returns.
    static int send(const char* host, CtlParms* p, int port = -1);

private:
    CtlParms* _parms;
    int _answer = NoAnswer;
};
