/*
 * Builds a transaction as a list of deferred encoders plus header fields, through setters that
 * return the object for chaining. Nothing touches a stream until encodeBody runs the encoders in
 * order; the header is made separately, by header() for a stream or datagramHeader() for a
 * datagram.
 */
#include "standins/peer/Outgoing.h"

#include "fwork/DatagramSecurity.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/QvStream.h"

Outgoing::Outgoing(int command) : has_header_(true), command_(command) {}

// The private default constructor leaves has_header_ false and the command 0, which marks a
// body-only record.
Outgoing Outgoing::record() { return Outgoing(); }

Outgoing& Outgoing::from(unsigned kind) {
    from_ = kind;
    return *this;
}

Outgoing& Outgoing::to(unsigned kind) {
    to_ = kind;
    return *this;
}

Outgoing& Outgoing::route(RouteFlag_t word) {
    route_ = word;
    return *this;
}

Outgoing& Outgoing::version(int v) {
    version_ = v;
    return *this;
}

Outgoing& Outgoing::security(SecurityMethod m) {
    security_ = m;
    return *this;
}

Outgoing& Outgoing::putInt(int v) {
    return put([v](QvStream& s) mutable { return s.route(v) != 0; });
}

Outgoing& Outgoing::putUInt(unsigned v) {
    return put([v](QvStream& s) mutable { return s.route(v) != 0; });
}

Outgoing& Outgoing::putHyper(int64_t v) {
    return put([v](QvStream& s) mutable { return s.route(v) != 0; });
}

Outgoing& Outgoing::putString(const std::string& text) {
    return put([text](QvStream& s) {
        // The captured text is const inside this lambda, so route gets a fresh copy and the stored
        // value stays the same if the body is encoded again.
        std::string copy = text;
        return s.route(copy) != 0;
    });
}

Outgoing& Outgoing::putRaw(const std::vector<unsigned char>& bytes) {
    return put([bytes](QvStream& s) {
        std::vector<unsigned char> copy = bytes;
        // An empty vector counts as success and writes nothing.
        return copy.empty() ||
               XDR_PUTBYTES(s.xdrs(), reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()));
    });
}

Outgoing& Outgoing::put(Encoder encode) {
    body_.push_back(std::move(encode));
    return *this;
}

RouteFlag_t Outgoing::routeWord() const {
    // A word set with route() wins outright; from_, to_ and command_ then have no part in it.
    return route_ ? *route_ : OutboundTransAction::makeRouteFlag(from_, to_, command_);
}

TransactionHeader Outgoing::header(QvStream& s) const {
    TransactionHeader h;
    h.command = command_;
    h.route = routeWord();
    h.version = version_;
    // Asked when the header is built, not when the transaction is described, because the answer
    // depends on the stream.
    h.security = security_ ? *security_ : TransactionSecurity::outboundMethod(s);
    return h;
}

TransactionHeader Outgoing::datagramHeader() const {
    TransactionHeader h;
    h.command = command_;
    h.route = routeWord();
    h.version = version_;
    h.security = security_ ? *security_ : DatagramSecurity::method();
    return h;
}

// Stops at the first encoder that fails, with the earlier ones already applied to the stream.
// Ending the record is left to the caller, as Exchange::reply does.
bool Outgoing::encodeBody(QvStream& s) const {
    s.encode();
    for (const Encoder& e : body_)
        if (!e(s)) return false;
    return true;
}
