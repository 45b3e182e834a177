/*
 * The first test walks a table of command numbers and asks the permission table about a user, a
 * daemon and an identity of no set kind. The second gives the start-up check different security
 * settings and compares both the number refused and the exact log text. Neither needs a socket or
 * a running daemon.
 */
#include <gtest/gtest.h>

#include "security/CommandPermission.h"
#include "security/PeerIdentity.h"
#include "thread/tests/LogCapture.h"
#include "security/SecuritySetting.h"

namespace {

TEST(CommandPermission, UsersSendOnlyUserCommandsDaemonsSendAll) {
    CommandPermission t;
    PeerIdentity user;
    user.kind = PeerIdentity::User;
    PeerIdentity daemon = PeerIdentity::daemon();
    // Left as constructed: such a peer is refused every command in the table, even 31, which users
    // may send.
    PeerIdentity unknown;
    struct Case {
        int command;
        bool user;
    } cases[] = {
        {31, true},    // job query
        {34, true},    // submission
        {39, true},    // cancel
        {71, true},    // control (its handler checks the administrator)
        {258, true},   // power state change
        {2, false},    // machine failure report
        {3, false},    // job start order
        {22, false},   // schedd reset
        {36, false},   // protocol reset
        {63, false},   // job status report
        {79, false},   // raw configuration
        {111, false},  // log switch
        {112, false},  // saved-log switch
        {170, false},  // log dump
        {229, false},  // lock dump
        {224, false},  // host deregistration
        {259, false},  // power change results
        {0, false},
        {-1, false},
        {CommandPermission::Size, false},
        {100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(t.usersMaySend(c.command), c.user);
        EXPECT_EQ(t.admits(user, c.command), c.user);
        EXPECT_EQ(t.admits(unknown, c.command), false);
        // For numbers outside the table, such as -1, Size and 100000, only the refusal of users
        // and unknown peers is checked; daemons are tested inside the range.
        bool inRange = c.command >= 0 && c.command < CommandPermission::Size;
        if (inRange) {
            EXPECT_TRUE(t.admits(daemon, c.command));
        }
    }
    t.allowUsers(35, false);  // as the startd does for its own 35
    EXPECT_FALSE(t.admits(user, 35));
    // Allowing a number outside the table must have no effect: -5 stays refused afterwards.
    t.allowUsers(-5, true);
    EXPECT_FALSE(t.usersMaySend(-5));
}

TEST(SecuritySetting, RefusesTheMethodsThatDoNotExistHere) {
    const char* dce = "Quarv_master: 2512-047 Version 5.1 of Quarvel for Linux does not support DCE security.\n"
                      "Quarvel will be terminated.\n";
    const char* vk = "Quarv_master: 2512-047 Version 5.1 of Quarvel for Linux does not support VKSEC security.\n"
                     "Quarvel will be terminated.\n";
    struct Case {
        const char* what;
        int dceSwitch;
        const char* method;
        int refused;
        std::string log;
    } cases[] = {
        {"own method", 0, "QUARV", 0, ""},
        {"no method", 0, nullptr, 0, ""},
        {"DCE switch", 1, "", 1, dce},
        {"DCE text", 0, "dce", 1, dce},
        {"VKSEC text in lower case", 0, "vksec", 1, vk},
        {"both", 1, "VKSEC", 2, std::string(dce) + vk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps one case's messages out of the next comparison.
        LogCapture cap(D_ALWAYS);
        EXPECT_EQ(SecuritySetting::refuseUnsupported("Quarv_master", "5.1", c.dceSwitch, c.method), c.refused);
        EXPECT_EQ(cap.take(), c.log);
    }
}

}  // namespace
