#pragma once
// The transactions the master sends to its node's daemons. Each is created
// with its command number and a stream socket and handed to one queue, which
// owns it until it is sent or given up. None reads an answer except the
// on/off control, which reads one integer.
//
// After a failed send: the operations (drain, resume, flush, suspend,
// capture, class drain and resume) are queued again until delivered; the
// dumps are dropped; the on/off control is tried four times in all.
#include "fwork/OutboundTransAction.h"

class CtlParms;

// A command without payload: one empty record.
class EmptyControlCommand : public OutboundTransAction {
public:
    EmptyControlCommand(int command, unsigned destination);
    ~EmptyControlCommand() override;
    void do_command() override;
};

class DrainCommand : public EmptyControlCommand {
public:
    explicit DrainCommand(unsigned destination);
    ~DrainCommand() override;
};

class ResumeCommand : public EmptyControlCommand {
public:
    explicit ResumeCommand(unsigned destination);
    ~ResumeCommand() override;
};

class FlushCommand : public EmptyControlCommand {
public:
    FlushCommand();
    ~FlushCommand() override;
};

class SuspendCommand : public EmptyControlCommand {
public:
    SuspendCommand();
    ~SuspendCommand() override;
};

class DumplogsCommand : public EmptyControlCommand {
public:
    explicit DumplogsCommand(unsigned destination);
    ~DumplogsCommand() override;
    int reInit(int attempt) override;
};

class DumplocksCommand : public EmptyControlCommand {
public:
    explicit DumplocksCommand(unsigned destination);
    ~DumplocksCommand() override;
    int reInit(int attempt) override;
};

// A command that routes the control parameters as an object; it holds a
// reference on them until it is destroyed.
class ParmsControlCommand : public OutboundTransAction {
public:
    ParmsControlCommand(int command, CtlParms* parms);
    ~ParmsControlCommand() override;
    void do_command() override;

    CtlParms* ctlparms;
};

class AcctEventCommand : public ParmsControlCommand {
public:
    explicit AcctEventCommand(CtlParms* parms);
    ~AcctEventCommand() override;
};

class DrainClassCommand : public ParmsControlCommand {
public:
    explicit DrainClassCommand(CtlParms* parms);
    ~DrainClassCommand() override;
};

class ResumeClassCommand : public ParmsControlCommand {
public:
    explicit ResumeClassCommand(CtlParms* parms);
    ~ResumeClassCommand() override;
};

// 111, 112, 113 or 145: one integer element (1 on, 0 off), then one integer
// answer.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int command, int on_off, unsigned destination, int retries = 3);
    ~BinaryControlCommand() override;
    void do_command() override;
    int reInit(int attempt) override;
    // The acknowledgement is awaited without the control token.
    void set_thread_control() override;

    int _on_off;
    int retries_left;
};
