#pragma once
// 248: the tag removal command removes energy policy tags. A user may remove
// only its own tags; an administrator, a daemon or root any user's.
#include "fwork/InboundTransAction.h"
#include "util/String.h"

struct PeerIdentity;

class RmDeleteETagCmdInboundTransaction : public InboundTransAction {
public:
    RmDeleteETagCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
    // The user name the removal runs with for the sender (an empty name
    // stays empty for a privileged sender: the daemon's own user); false
    // when the sender may not remove the asked user's tags.
    static bool removalUser(const PeerIdentity* who, const string& asked, string& user);
};
