#pragma once
// Command 36: a host speaks another protocol version now. The request is the
// host's name, its version and two integer words, then the end of the
// record; nothing is answered. The receiver stores the version on its record
// of that host (Machine::setVersion), so that what it sends there next is
// built for that version. A host the process keeps no record of is left
// alone: the table does not grow from requests.
//
// The two words travel for the sender (the master sends 0 and 3); the
// receivers here only log them.
#include "fwork/AllCommands.h"
#include "fwork/InboundTransAction.h"
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class InProtocolResetCommand : public InboundTransAction {
public:
    InProtocolResetCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~InProtocolResetCommand() override;

    // Reads the request and records the version; status 0 when the request
    // could not be read.
    void do_command() override;

    const string& hostName() const { return host_; }
    int protocolVersion() const { return version_; }
    int firstWord() const { return first_; }
    int secondWord() const { return second_; }

private:
    string host_;
    int version_ = -1;
    int first_ = 0;
    int second_ = 0;
};

class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(const string& host, int version, int first = 0, int second = 3)
        : OutboundTransAction(ProtocolResetCmd, SockStream), host_(host), version_(version), first_(first), second_(second) {}
    ~OutProtocolResetCommand() override;

    // Sends the host, the version and the two words and ends the record.
    void do_command() override;

    const string& hostName() const { return host_; }
    int protocolVersion() const { return version_; }

private:
    string host_;
    int version_;
    int first_;
    int second_;
};
