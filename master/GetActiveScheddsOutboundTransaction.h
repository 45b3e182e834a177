#pragma once
// 14 to the resource manager: an empty request; the answer is one string
// element per active schedd (its host name), ended by an integer element.
// The known machines among them replace the master's list; a reply of no
// known schedd leaves it, and so does one that does not read to its integer.
// A failed request is dropped: the timer asks again. The answer is awaited
// without the control token, so a resource manager that is slow to answer
// holds up no transaction of the master's.
#include "fwork/OutboundTransAction.h"

class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction();
    ~GetActiveScheddsOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempt) override;
    void set_thread_control() override;
};
