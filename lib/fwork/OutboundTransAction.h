#pragma once
// A transaction that a program sends: built by its sender with a command
// number and a socket type, given an origin and a destination daemon kind,
// and handed to a machine queue, which owns it (one reference) until it has
// run or been given up. After a failed attempt the queue asks reInit.
#include "fwork/SocketType.h"
#include "fwork/TransAction.h"

class Machine;
class MachineQueue;
class QvStream;

class OutboundTransAction : public TransAction {
public:
    // What reInit tells the queue after a failed attempt: drop the
    // transaction, try it again, or unlink it because it handed its work on.
    enum _reinit_rc { DEQUEUE = 0, RETRY = 1, REMOVE = 2 };

    OutboundTransAction(int command, SocketType type);
    ~OutboundTransAction() override;

    int enableRoute(Element* e) override;
    // The destination machine's last known version; CurrentVersion without one.
    int remoteVersion() override;
    // (origin << 28) | ((destination << 24) & 0x0F000000) | (command & 0xFFFFFF).
    RouteFlag_t routeFlag() override;
    void log_trans_start() override;

    // Runs one attempt on the stream (null for a queue without a connection):
    // the status is set to 1, the transaction runs, its status is returned.
    virtual int executeCommand(QvStream* s);
    // The queue took the transaction over.
    virtual void enqueued(MachineQueue* q);
    // The transaction left its queue for good.
    virtual void dequeued();
    // A failed attempt is to be tried again.
    virtual void requeue();
    // An attempt is about to start.
    virtual void start();
    virtual void purge();
    virtual void cancel();
    // attempt counts the failed attempts so far (1 after the first).
    virtual int reInit(int attempt);

    // Reads one XDR int into ack and skips the rest of the record: the skip's
    // result, or 0 when no int could be decoded (the record is left unread).
    int receive_ack(int& ack);
    int receive_ack();

    static RouteFlag_t makeRouteFlag(unsigned origin, unsigned destination, int command);

    void origin(unsigned kind) { origin_ = kind; }
    void destination(unsigned kind) { destination_ = kind; }
    unsigned origin() const { return origin_; }
    unsigned destination() const { return destination_; }
    int getCommand() const { return command_; }
    SocketType socketType() const { return socket_type_; }

    // The machine the transaction runs for, set when it is queued.
    Machine* peerMachine() const override { return machine_; }
    void setMachine(Machine* m);
    MachineQueue* queue() const { return queue_; }
    QvStream* getStream() const { return stream; }

protected:
    QvStream* stream = nullptr;

private:
    int command_;
    unsigned origin_ = 0;
    unsigned destination_ = 0;
    SocketType socket_type_;
    Machine* machine_ = nullptr;
    MachineQueue* queue_ = nullptr;
};
