#pragma once
// 15 from a client: the public active schedds, rotated so that successive
// requests start at different schedds, as one string array element; end of
// record. The names are copied out of the list before anything is written.
#include "fwork/InboundTransAction.h"

class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(QvStream& stream, Machine* machine);
    ~GetScheddListInboundTransaction() override;
    void do_command() override;
};
