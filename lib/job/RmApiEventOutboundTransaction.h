#pragma once
// 203 to a registered scheduler: the event's object type and untagged form,
// answered by one int. The transaction holds one reference on its event. A
// failed delivery is not tried again: the scheduler learns the whole state
// again when it registers again.
#include "fwork/OutboundTransAction.h"

class RmEvent;

class RmApiEventOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int Command = 203;

    // Takes a reference of its own on the event.
    RmApiEventOutboundTransaction(RmEvent* event, unsigned origin_kind, unsigned destination_kind);
    ~RmApiEventOutboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempt) override;

    RmEvent* event() const { return _event; }
    // The answer read back (-1 until one was).
    int ack() const { return _ack; }

private:
    RmEvent* _event;
    int _ack = -1;
};
