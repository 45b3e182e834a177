#pragma once
// The thread's current transaction while a job goes to the job history file:
// of the job's steps only the one being recorded is routed.
#include "fwork/TransAction.h"
#include "util/String.h"

class HistoryFileTransaction : public TransAction {
public:
    explicit HistoryFileTransaction(const string& stepId) : TransAction(1), step_id(stepId) {}
    int enableRoute(Element* e) override;
    void do_command() override {}

private:
    string step_id;
};
