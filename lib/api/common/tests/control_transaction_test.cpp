// The outbound control request: command 71 on a stream, one reference on its
// parameters, sealed only in a process that holds the cluster secret, and
// never sent twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "api/common/ControlOutboundTransaction.h"
#include "api/common/CtlParms.h"
#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "security/ParmsSeal.h"

namespace {

CtlParms* newParms() {
    auto* p = new CtlParms();
    p->get_ref("test");
    p->setUid(1001);
    p->setName(string("ann"));
    p->type = 7;
    p->arguments.insert(string("small"));
    return p;
}

TEST(ControlTransaction, SealedAsADaemonAndTriedOnce) {
    char tmpl[] = "/tmp/control-tx-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(ClusterSecret::create((dir + "/secret").c_str()), 0);
    ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/secret").c_str()), 0);
    CtlParms* p = newParms();
    {
        auto* t = new ControlOutboundTransaction(p);
        t->get_ref(nullptr);
        EXPECT_EQ(t->getCommand(), 71);
        EXPECT_EQ(t->socketType(), SockStream);
        EXPECT_EQ(p->getCmd(), 71);
        EXPECT_EQ(p->display_ref(), 2);
        EXPECT_EQ(t->answer(), ControlOutboundTransaction::NoAnswer);
        std::vector<unsigned int> words;
        for (int i = 0; i < p->encryptionData().size(); ++i) words.push_back(p->encryptionData()[i]);
        EXPECT_EQ(ParmsSeal::check(*ClusterSecret::process(), 71, 1001, "ann", p->getTimeStamp(), words,
                                   ::time(nullptr), 60),
                  ParmsSeal::Ok);
        // The seal is over the user it names: another name does not hold.
        EXPECT_NE(ParmsSeal::check(*ClusterSecret::process(), 71, 1001, "root", p->getTimeStamp(), words,
                                   ::time(nullptr), 60),
                  ParmsSeal::Ok);
        EXPECT_EQ(t->reInit(1), OutboundTransAction::DEQUEUE);
        t->rel_ref(nullptr);
    }
    EXPECT_EQ(p->display_ref(), 1) << "the request releases its parameters";
    p->rel_ref("test");
    StreamSecurity::reset();
    std::filesystem::remove_all(dir);
}

TEST(ControlTransaction, AUsersParametersGoUnsealed) {
    StreamSecurity::reset();
    CtlParms* p = newParms();
    auto* t = new ControlOutboundTransaction(p);
    t->get_ref(nullptr);
    EXPECT_EQ(p->encryptionData().size(), 0);
    EXPECT_EQ(p->getTimeStamp(), 0);
    t->rel_ref(nullptr);
    // No host: nothing is sent, and no answer is made up.
    EXPECT_EQ(ControlOutboundTransaction::send(nullptr, p), ControlOutboundTransaction::NoAnswer);
    EXPECT_EQ(ControlOutboundTransaction::send("", p), ControlOutboundTransaction::NoAnswer);
    EXPECT_EQ(p->display_ref(), 1);
    p->rel_ref("test");
}

}  // namespace
