// Whose energy tags a removal request may remove: a user its own, with an
// empty name meaning that user; an administrator, a daemon or root anyone's,
// with an empty name meaning the daemon's own user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwork/UserCommand.h"
#include "resmgr/RmDeleteETagCmdInboundTransaction.h"
#include "security/PeerIdentity.h"

namespace {

// Makes alice the one administrator for the whole table, so bob's rows show a plain user and
// alice's show the wider right.
std::vector<string> admins() { return {string("alice")}; }

PeerIdentity user(const char* name) {
    PeerIdentity p;
    p.kind = PeerIdentity::User;
    p.userName = name;
    return p;
}

TEST(TagRemovalSender, EachSenderRemovesWhatItMay) {
    // The source is static state shared across the process, so the old value is kept to be put
    // back after the loop.
    auto saved = UserCommand::administratorsSource;
    UserCommand::administratorsSource = admins;
    const PeerIdentity daemon = PeerIdentity::daemon();
    const PeerIdentity bob = user("bob"), alice = user("alice"), root = user("root"), nameless = user("");
    PeerIdentity unknown;
    const struct {
        const char* what;
        const PeerIdentity* who;
        const char* asked;
        bool allowed;
        // Compared only in allowed rows; the empty string in a refused row is a filler, not an
        // expected result.
        const char* as;
    } rows[] = {
        {"a user names itself", &bob, "bob", true, "bob"},
        {"a user's empty name is its own", &bob, "", true, "bob"},
        {"a user names another", &bob, "carol", false, ""},
        {"a user names an administrator", &bob, "alice", false, ""},
        {"an administrator names another", &alice, "bob", true, "bob"},
        {"an administrator's empty name stays empty", &alice, "", true, ""},
        {"root names another", &root, "bob", true, "bob"},
        {"a daemon names another", &daemon, "bob", true, "bob"},
        {"a daemon's empty name stays empty", &daemon, "", true, ""},
        {"no identity", nullptr, "bob", false, ""},
        {"an unknown peer", &unknown, "", false, ""},
        {"a user without a name", &nameless, "", false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Starts non-empty so that a row expecting an empty name passes only if the call
        // overwrites it: alice asking for "" must turn "untouched" into "".
        string as("untouched");
        EXPECT_EQ(RmDeleteETagCmdInboundTransaction::removalUser(r.who, string(r.asked), as), r.allowed);
        if (r.allowed) {
            EXPECT_EQ(std::string(as.data()), r.as);
        }
    }
    // Reached even when rows fail, because EXPECT_EQ records a failure and carries on, whereas a
    // fatal ASSERT would return early and leave alice as administrator for later tests.
    UserCommand::administratorsSource = saved;
}

}  // namespace
