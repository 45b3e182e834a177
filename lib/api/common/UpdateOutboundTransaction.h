#pragma once
// What the checkpoint and migration update senders share: the update goes out
// as one record on a stream socket, and a failed send is tried again up to
// the retry limit (-1: until it is delivered or the daemon stops).
#include "fwork/OutboundTransAction.h"

class Element;

class UpdateOutboundTransaction : public OutboundTransAction {
public:
    int retryCount() const { return _retry_count; }
    int retryLimit() const { return _retry_limit; }

protected:
    UpdateOutboundTransaction(int command, int retryLimit);

    // Sends e as one record. Without a stream, or when the record does not
    // go out, the attempt has failed (status 0) and false is returned.
    bool sendRecord(Element* e);
    // After a failed attempt: RETRY while tries are left, else DEQUEUE with a
    // line "<kind> update <event> for step <step> given up".
    int retryOrGiveUp(const char* kind, const char* event, const char* step);

private:
    int _retry_count = 0;
    int _retry_limit;
};
