#include "startd/IntervalTimers.h"

#include "startd/Startd.h"

// Each action uses the startd object: stop before it goes.
ContextTimer::~ContextTimer() {
    update_interval(0);
    wait_till_inactive();
}

void ContextTimer::IntervalAction() {
    if (Startd* s = Startd::theStartd) {
        s->check_orphan();
        s->updateContext();
    }
}

AcctTimer::~AcctTimer() {
    update_interval(0);
    wait_till_inactive();
}

void AcctTimer::IntervalAction() {
    if (Startd* s = Startd::theStartd) s->Starters.send_acct_totals();
}

LimitTimer::~LimitTimer() {
    update_interval(0);
    wait_till_inactive();
}

void LimitTimer::IntervalAction() {
    if (Startd* s = Startd::theStartd) s->Starters.job_limit_check();
}

JobAcctLimitTimer::~JobAcctLimitTimer() {
    update_interval(0);
    wait_till_inactive();
}

void JobAcctLimitTimer::IntervalAction() {
    if (Startd* s = Startd::theStartd) {
        s->Starters.job_limit_check();
        s->Starters.send_acct_totals();
    }
}

TerminatedJobTimer::~TerminatedJobTimer() {
    update_interval(0);
    wait_till_inactive();
}

void TerminatedJobTimer::IntervalAction() {
    if (Startd* s = Startd::theStartd) {
        s->check_terminated_dir(60);
        s->Starters.verifySteps();
    }
}
