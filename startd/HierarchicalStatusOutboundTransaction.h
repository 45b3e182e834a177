#pragma once
// 158 up a step's tree: the list of statuses this node collected, to the
// parent startd or, from the top of the tree, to the schedd. A parent that
// cannot be reached or does not know the step gets nothing more: the list
// goes to the schedd as a re-send. Its destruction does the follow-up work
// of the status its first machine carried, as a single status's does.
#include "startd/HierarchicalOutboundTransaction.h"

class HierarchicalStatusOutboundTransaction : public HierarchicalOutboundTransaction {
public:
    explicit HierarchicalStatusOutboundTransaction(StartdStep* step);
    ~HierarchicalStatusOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    void setTerminating(bool t) { _terminating = t ? 1 : 0; }
    int isTerminating() const { return _terminating; }
    // Whether the list goes to a startd (which reads _terminating).
    void toStartd(bool s) { to_startd_ = s; }
    bool toStartd() const { return to_startd_; }

private:
    // The list to the schedd in a new transaction; false when the schedd
    // is not known.
    bool resend();

    int _terminating = 0;
    bool to_startd_ = false;
};
