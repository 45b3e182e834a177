#pragma once
// The receiving end of a request for startd verification (263) and the
// orders that go to startds directly (50, 268).
//
// 263 is an int count, then that many host names, answered with one int 1.
// Count 0 is a startd's own request: it is recorded for the authenticated
// sender, never for a name the sender writes. A list (count above 0) is a
// region manager's forwarding of its startds' requests: it is taken only
// from a machine in some region's region manager list and counts for that
// region. A list that cannot be read whole records nothing.
#include "fwork/InboundTransAction.h"
#include "util/String.h"

class RefcountedHashtable;

class StartdVerifyNeededInboundTransaction : public InboundTransAction {
public:
    StartdVerifyNeededInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;

private:
    // The list's names into hosts; false (logged) when one cannot be read.
    bool readNames(int count, RefcountedHashtable& hosts);
};

// The region whose region manager list names host ("" when none does).
string regionManagedBy(const string& host);

// Queue a 50 (respectively a 268) without a list to the startd of every
// name in hosts; a name without a machine record is passed over. The number
// queued.
int queueVerifyCommandsToStartds(const RefcountedHashtable* hosts);
int queueConfirmDrainCommandsToStartds(const RefcountedHashtable* hosts);

// An order to verify startds (50) or confirm their drain (268): an int
// count, then that many host names, not answered. A list of at least one
// name goes, with a reference of its own, to a thread started with body;
// start_failed is logged when it cannot start. sender names who sends such
// lists in the traces. The read stops at the record's end, whatever the
// count claims; a list that is not read whole starts nothing. The status of
// the last stream step.
struct StartdOrder {
    void (*body)(void*);
    const char* thread_name;
    const char* start_failed;
};
int receiveStartdOrder(QvStream& s, Machine* peer, const StartdOrder& order, const char* sender, const char* fn);
