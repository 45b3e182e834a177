#pragma once
// A transaction a peer sends: the header fields and the body, in the order
// the puts were made. Each put is applied to the live stream when the
// transaction goes, so objects route with the stream's route word and the
// peer's version. record() makes a further record of a running
// transaction: a body without a header.
//
//   Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactResd)
//       .putString("nodea").putInt(8)
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fwork/TransactionHeader.h"
#include "sdo/stream/RouteFlag.h"
#include "sdo/stream/SecurityMethod.h"

class QvStream;

class Outgoing {
public:
    typedef std::function<bool(QvStream&)> Encoder;

    explicit Outgoing(int command);
    static Outgoing record();

    // The route word's daemon kinds (QV_RouteDaemon), or the word itself.
    Outgoing& from(unsigned kind);
    Outgoing& to(unsigned kind);
    Outgoing& route(RouteFlag_t word);
    // The sender's protocol version (238 unless told).
    Outgoing& version(int v);
    // The announced security method; without it, what the process's
    // security layer announces.
    Outgoing& security(SecurityMethod m);

    Outgoing& putInt(int v);
    Outgoing& putUInt(unsigned v);
    Outgoing& putHyper(int64_t v);
    Outgoing& putString(const std::string& s);
    // Bytes as they are (XDR units should be whole: a multiple of four).
    Outgoing& putRaw(const std::vector<unsigned char>& bytes);
    // Anything else: objects, lists, vectors through the stream's route.
    Outgoing& put(Encoder encode);

    bool hasHeader() const { return has_header_; }
    int command() const { return command_; }
    // The header for stream s (its method from the layer unless set).
    TransactionHeader header(QvStream& s) const;
    // The header of a datagram (its method from DatagramSecurity unless set).
    TransactionHeader datagramHeader() const;
    // Encodes the body on s; false when a put failed.
    bool encodeBody(QvStream& s) const;

private:
    Outgoing() = default;
    RouteFlag_t routeWord() const;

    bool has_header_ = false;
    int command_ = 0;
    unsigned from_ = 0;
    unsigned to_ = 0;
    std::optional<RouteFlag_t> route_;
    int version_ = 238;
    std::optional<SecurityMethod> security_;
    std::vector<Encoder> body_;
};
