#pragma once
// The tag removal request of qvrrmetag to the resource manager (248).
//
// On the wire: the owner's user name, the job or step identifier, the tag
// name (each a string, empty when not given) and the deadline (hyper: only
// tags last used before it go; 0 for none), then the end of the record. The
// answer on the same connection is one int: the number of tags removed, or
// -1 when the resource manager refused or failed.
#include <cstdint>

#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class DeleteEnergyTagOutboundTransaction : public OutboundTransAction {
public:
    enum Outcome { NotRun, SendFailed, NoAnswer, Answered };

    DeleteEnergyTagOutboundTransaction(const string& user, const string& id, const string& tag, int64_t deadline);

    void do_command() override;
    // One attempt: a removal is not sent twice.
    int reInit(int attempt) override;

    Outcome outcome() const { return _outcome; }
    // The resource manager's count (valid when answered).
    int removed() const { return _removed; }

private:
    string _user, _id, _tag;
    int64_t _deadline;
    Outcome _outcome = NotRun;
    int _removed = -1;
};
