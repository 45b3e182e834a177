#pragma once
// 228 in its two other forms: a machine-group buffer that is ready (the
// region managers' forwarded data) for the central manager, or the names of
// startds with their protocol versions for one schedd. Peers older than
// protocol version 220 receive nothing: their senders queue nothing for
// them, and one whose version fell while this waited is dropped before a
// byte of its body goes.
//
// A transaction that carries a buffer keeps it as long as it lives: a
// failed delivery is tried again with the same bytes, never in the list
// form.
#include "fwork/OutboundTransAction.h"
// A Vector<ResMgrMachine*> made anywhere needs its routing defined.
#include "sdo/VectorRoute.h"
#include "util/String.h"
#include "util/Vector.h"

class ResMgrMachine;
struct datum;

class ForwardStartdInfoOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int Command = 228;
    static constexpr int MinimumVersion = 220;

    // The list form, for a schedd (route 0xc20000e4): fill the two lists.
    ForwardStartdInfoOutboundTransaction();
    // The buffer form, for the central manager (route 0xc30000e4): takes
    // buffer over (its bytes and the datum itself, both from malloc/new).
    explicit ForwardStartdInfoOutboundTransaction(datum* buffer);
    ~ForwardStartdInfoOutboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    // A failed delivery is tried again, unless the peer was too old for it.
    int reInit(int attempt) override;

    // The buffer form's bytes; null in the list form.
    const datum* buffer() const { return data; }

    Vector<string> _mach_list{0, 5};
    Vector<int> _protocol_list{0, 5};

private:
    void doBuffer();
    void doLists();
    void releaseBuffer();
    void gate();

    datum* data = nullptr;
    bool gated_ = false;
};

// The schedds that receive machine data, appended to out in machine name
// order. Mode 0: the public schedds (a current configuration naming the
// machine a schedd host, and a running schedd); any other mode: every
// schedd that is up.
void get_active_schedds(Vector<ResMgrMachine*>& out, int mode);
