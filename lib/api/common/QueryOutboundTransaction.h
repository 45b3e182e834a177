#pragma once
// One query of the commands' interface on the framework's stream: the
// query parameters as one object, then the daemon's answer (its objects,
// then the ending integer, all in one record), read by the answer's decoder.
// One attempt only: a query is not sent twice.
//
// What became of it tells the interface's result apart: no connection, or a
// connection that ended (or timed out) before any of the answer came, is a
// communication failure; an answer that started and then was cut short or
// could not be decoded is a bad answer, and nothing of it is kept.
#include <functional>
#include <vector>

#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class Context;
class QueryParms;

class QueryOutboundTransaction : public OutboundTransAction {
public:
    enum Outcome { NotRun, SendFailed, NoAnswer, BadAnswer, Answered };

    // Reads the answer's objects into out and its ending integer: true, or
    // false with why set. The first int of the answer is already read (first).
    typedef std::function<bool(QvStream& s, int first, std::vector<Context*>& out, int& ending, string& why)> Decoder;

    // Holds one reference on p.
    QueryOutboundTransaction(int command, QueryParms* p, Decoder decoder);
    ~QueryOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    Outcome outcome() const { return _outcome; }
    const string& why() const { return _why; }
    int ending() const { return _ending; }
    // The decoded objects (one reference each), handed over once.
    std::vector<Context*> takeObjects();

    // Sends the query to host's service at port and runs it to its end (a
    // single-threaded process runs the queue on the caller's thread); the
    // transaction with a reference for the caller, or null when the host
    // cannot be named. The destination kind and the queue's service name
    // are the resource manager's unless given.
    static QueryOutboundTransaction* send(const char* host, int port, int command, QueryParms* p, Decoder decoder,
                                          unsigned destination = 0, const char* service = nullptr);

private:
    void dropObjects();

    QueryParms* _parms;
    Decoder _decoder;
    Outcome _outcome = NotRun;
    string _why;
    int _ending = -1;
    std::vector<Context*> _objects;
};
