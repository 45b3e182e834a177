// Checkpoint and migration orders: their command, the reference on their
// parameters, the seal and the retry limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "api/common/CkptOrderOutboundTransaction.h"
#include "api/common/CkptParms.h"
#include "api/common/MigrateOrderOutboundTransaction.h"
#include "api/common/MigrateParms.h"
#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "security/ParmsSeal.h"

namespace {

// Fixture for the tests that need a sealed order: each one gets a new secret in its own temporary
// directory, installed for the whole process and reset again afterwards.
class OrderTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/order-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(ClusterSecret::create((dir + "/secret").c_str()), 0);
        ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/secret").c_str()), 0);
    }
    void TearDown() override {
        StreamSecurity::reset();
        std::filesystem::remove_all(dir);
    }

    // Checks the seal against the values now in the parameters, so command, uid, name and time
    // stamp must still be those the order was built with. It dereferences the process secret and
    // therefore works only after SetUp has installed one.
    static ParmsSeal::Result checkSeal(CmdParms& p) {
        std::vector<unsigned int> words;
        for (int i = 0; i < p.encryptionData().size(); ++i) words.push_back(p.encryptionData()[i]);
        return ParmsSeal::check(*ClusterSecret::process(), p.getCmd(), static_cast<int>(p.getUid()),
                                p.getName().data(), p.getTimeStamp(), words, ::time(nullptr), 60);
    }

    std::string dir;
};

TEST_F(OrderTest, CheckpointOrderIsCommand94WithSealedReferencedParameters) {
    auto* p = new CkptParms(CMD_FROM_USER);
    // The test's own reference: it keeps p readable after the order has let go of it, so the count
    // goes from 2 to 1 and not to 0.
    p->get_ref("test");
    p->setUid(1001);
    p->setName(string("ann"));
    p->stepId = "n1.2.0";
    {
        // Building the order gives p its command and seal, which is why uid and name are filled in
        // before.
        auto* t = new CkptOrderOutboundTransaction(p);
        t->get_ref(nullptr);
        EXPECT_EQ(t->getCommand(), 94);
        EXPECT_EQ(t->socketType(), SockStream);
        EXPECT_EQ(p->getCmd(), 94);
        EXPECT_EQ(p->display_ref(), 2);
        EXPECT_EQ(checkSeal(*p), ParmsSeal::Ok);
        // Three more tries, then it is given up.
        std::vector<int> verdicts;
        for (int attempt = 1; attempt <= 4; ++attempt) verdicts.push_back(t->reInit(attempt));
        EXPECT_EQ(verdicts, (std::vector<int>{OutboundTransAction::RETRY, OutboundTransAction::RETRY,
                                              OutboundTransAction::RETRY, OutboundTransAction::DEQUEUE}));
        EXPECT_EQ(t->retryCount(), 3);
        EXPECT_EQ(t->retryLimit(), 3);
        EXPECT_EQ(t->requeued(), 1);
        t->rel_ref(nullptr);
    }
    EXPECT_EQ(p->display_ref(), 1) << "the order releases its parameters";
    p->rel_ref("test");
}

TEST_F(OrderTest, MigrationOrderReportsItsFailureOnceGivenUp) {
    // Counts calls of the failure hook, to show that attempts 1 to 3 leave it alone and attempt 4
    // calls it once.
    struct Parms : MigrateParms {
        void migrateOrderFailure() override { ++failures; }
        int failures = 0;
    };
    auto* p = new Parms();
    p->get_ref("test");
    {
        auto* t = new MigrateOrderOutboundTransaction(p);
        t->get_ref(nullptr);
        EXPECT_EQ(t->getCommand(), 238);
        EXPECT_EQ(checkSeal(*p), ParmsSeal::Ok);
        for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_EQ(t->reInit(attempt), OutboundTransAction::RETRY);
        EXPECT_EQ(p->failures, 0);
        EXPECT_EQ(t->reInit(4), OutboundTransAction::DEQUEUE);
        EXPECT_EQ(p->failures, 1);
        t->rel_ref(nullptr);
    }
    EXPECT_EQ(p->display_ref(), 1);
    p->rel_ref("test");
}

TEST(OrderWithoutSecret, IsLeftUnsealed) {
    // This test has no fixture, so it clears whatever secret the process may hold before the order
    // is built.
    StreamSecurity::reset();
    auto* p = new CkptParms(CMD_FROM_USER);
    p->get_ref("test");
    auto* t = new CkptOrderOutboundTransaction(p);
    t->get_ref(nullptr);
    EXPECT_EQ(p->encryptionData().size(), 0);
    t->rel_ref(nullptr);
    p->rel_ref("test");
}

}  // namespace
