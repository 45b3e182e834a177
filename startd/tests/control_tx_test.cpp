// The control transactions' own rules: which of them run while the startd
// shuts down, and which step ids may name a status file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "startd/MoveSpoolJobsInboundTransaction.h"
#include "startd/QueryJobInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/WzBlockFreeInboundTransaction.h"
#include "thread/Thread.h"

// Calls the rule functions directly, without sending anything over a connection. commandFilter
// answers 0 to let a transaction run and nonzero to stop it; it is asked with the startd's
// shutting_down flag at 0 and then at 1, and only the spool move changes its answer. usableStepId
// is a plain test on the text of an id.
TEST(ControlTx, TheJobQueryAndTheBlockFreeNoticeAreServedDuringTheShutdown) {
    Thread::init_origin_thread();
    Startd d(1);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    close(fds[1]);
    QvStream s(new FileDesc(fds[0]), 5);
    QueryJobInboundTransaction query(s, nullptr);
    WzBlockFreeInboundTransaction block(s, nullptr);
    MoveSpoolJobsInboundTransaction move(s, nullptr);
    for (int shutting : {0, 1}) {
        SCOPED_TRACE(shutting);
        d.shutting_down = shutting;
        EXPECT_EQ(0, query.commandFilter());
        EXPECT_EQ(0, block.commandFilter());
        EXPECT_EQ(shutting, move.commandFilter());
    }
    d.shutting_down = 0;
}

TEST(ControlTx, AStepIdNamesAStatusFileOnlyWithoutSlashDotsOrNul) {
    struct Case {
        std::string id;
        bool usable;
    } cases[] = {
        {"schedd.example.org.12.0", true}, {"a", true},          {"", false},    {"a/b", false},
        {"/etc", false},                   {"..", false},        {"a..b", false}, {"../x", false},
        {std::string("ab\0cd", 5), false}, {"x.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The length is passed along because a C string would end at the embedded NUL, and "ab"
        // alone would be accepted. A single trailing dot is allowed; two dots in a row are not.
        EXPECT_EQ(c.usable, MoveSpoolJobsInboundTransaction::usableStepId(string(c.id.data(), static_cast<int>(c.id.size()))));
    }
}
