#pragma once
// A transaction that a connection's command number started: it reads its
// request from the accepted stream and usually answers with send_ack.
#include <sys/types.h>

#include "fwork/TransAction.h"

class Machine;
class QvStream;

class InboundTransAction : public TransAction {
public:
    // Status 1; no parameter until the command driver stores one.
    InboundTransAction(QvStream& stream, Machine* machine);
    ~InboundTransAction() override;

    int enableRoute(Element* e) override;
    // The peer machine's last known version; CurrentVersion without a machine.
    int remoteVersion() override;
    // The route word set on the stream.
    RouteFlag_t routeFlag() override;
    // Nonzero refuses the transaction before it runs.
    virtual int commandFilter();
    // Sets the status to 1 and returns 1.
    virtual int validateFailure();

    Machine* peerMachine() const override { return machine; }

    // Encodes ack as one XDR int and ends the record with a flush: the end of
    // record's result, or 0 when the int could not be encoded (the record is
    // then left open).
    int send_ack(int ack);

    QvStream* getStream() const { return stream; }
    Machine* getMachine() const { return machine; }
    void* getParm() const { return parm; }
    void setParm(void* p) { parm = p; }

    // The peer's user and group on a Unix-domain connection (from the
    // socket's peer credentials); -1 when the peer is not local.
    uid_t peerUid() const { return peer_uid_; }
    gid_t peerGid() const { return peer_gid_; }

protected:
    QvStream* stream;
    Machine* machine;
    void* parm = nullptr;

private:
    uid_t peer_uid_;
    gid_t peer_gid_;
};
