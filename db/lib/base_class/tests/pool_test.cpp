// The connection pool on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DbBackends.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/TQVR_RegisteredHost.h"

namespace {

// Each test gets a data source of its own, and SetUp puts the schema there over a connection that
// goes out of scope before the pool exists. No pool is made here, since the tests differ in how
// many connections they want, so a test has to call init itself first.
template <class Backend>
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = Backend::make();
        // A skip in SetUp keeps the test body from running, but gtest still calls TearDown, so
        // terminate is also reached when init was not.
        if (!src.ok()) GTEST_SKIP() << src.why;
        auto c = openConnection(src);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(DBSchema::install(*c), 0);
    }
    // The pool is reached through a static Instance and so is shared by the whole process. Ending
    // it here keeps one test's connections and limit out of the next.
    void TearDown() override { DBConnectionPool::terminate(); }

    int init(int initial, int max, const DBPoolCallbacks* cb = nullptr) {
        return DBConnectionPool::init(src.dsn.c_str(), src.user.c_str(), src.password.c_str(),
                                      src.schema.c_str(), initial, max, cb);
    }

    TestDataSource src;
};

TYPED_TEST_SUITE(PoolTest, DbBackends, DbBackendNames);

// Works on the connection it is handed and leaves it checked out, so callers can count rows
// without disturbing the pool's figures.
int registeredHosts(DBConnection* c) {
    TxObject tx(c);
    TQVR_RegisteredHost h;
    return tx.count(h);
}

TYPED_TEST(PoolTest, CheckoutStopsAtTheLimitWithoutWaiting) {
    // Two connections are opened at once and a third is allowed, so the test passes through all
    // three cases: idle, opened on demand and refused.
    ASSERT_EQ(this->init(2, 3), 0);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->availableCount(), 2);
    EXPECT_EQ(pool->maxCount(), 3);

    DBConnection* a = pool->checkout();
    DBConnection* b = pool->checkout();
    EXPECT_EQ(pool->availableCount(), 0);
    DBConnection* c = pool->checkout();  // opened on demand
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool->checkout(), nullptr);
    EXPECT_EQ(pool->inUseCount(), 3);
    EXPECT_EQ(registeredHosts(c), 0);

    EXPECT_EQ(pool->checkin(b), 0);
    EXPECT_EQ(pool->availableCount(), 1);
    EXPECT_EQ(pool->checkin(b), -1);  // already back
    DBConnection own;
    EXPECT_EQ(pool->checkin(&own), -1);  // never the pool's
    EXPECT_EQ(pool->checkin(nullptr), -1);

    // A checked-out connection that is deleted frees its slot.
    delete c;
    // Before the delete, a and c are out and b is idle. Afterwards d can take the idle one and e
    // is opened in the freed slot, which makes three again.
    EXPECT_EQ(pool->inUseCount(), 1);
    DBConnection* d = pool->checkout();
    DBConnection* e = pool->checkout();
    ASSERT_TRUE(d && e);
    EXPECT_EQ(pool->checkout(), nullptr);
    for (DBConnection* x : {a, d, e}) EXPECT_EQ(pool->checkin(x), 0);
    EXPECT_EQ(pool->availableCount(), 3);
    EXPECT_EQ(pool->inUseCount(), 0);

    DBConnectionPool::terminate();
    EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
    // The pointer taken earlier can still be asked after terminate. It answers with null, as an
    // exhausted pool does.
    EXPECT_EQ(pool->checkout(), nullptr);
}

// With a limit of one, a connection from before the second init would block the new one if it were
// still counted.
TYPED_TEST(PoolTest, ReinitialisationWhileConnectionsAreOut) {
    ASSERT_EQ(this->init(1, 1), 0);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    DBConnection* old = pool->checkout();
    ASSERT_NE(old, nullptr);
    {
        TxObject tx(old);
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {"h1", "m"})), 0);

        // The second init comes while old has an uncommitted registration, so the commit further
        // down shows that the transaction survived it.
        ASSERT_EQ(this->init(1, 1), 0);  // a reconfiguration
        EXPECT_EQ(DBConnectionPool::Instance(), pool);
        EXPECT_EQ(pool->availableCount(), 1);

        // The old connection works on and does not count against the new limit.
        ASSERT_EQ(tx.commit(), 0);
        DBConnection* fresh = pool->checkout();
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, old);
        // fresh alone fills the limit of one. old is still out at this point and is not part of
        // the sum.
        EXPECT_EQ(pool->checkout(), nullptr);
        // The row was written through old and committed before this checkout, so another
        // connection can see it.
        EXPECT_EQ(registeredHosts(fresh), 1);
        EXPECT_EQ(pool->checkin(fresh), 0);
    }
    EXPECT_EQ(pool->checkin(old), 0);  // closed, not kept
    EXPECT_EQ(pool->availableCount(), 1);
    EXPECT_EQ(pool->inUseCount(), 0);

    // Out across a terminate: given back, it is closed.
    DBConnection* out = pool->checkout();
    ASSERT_NE(out, nullptr);
    DBConnectionPool::terminate();
    // A checkin is accepted although no pool is active, so a late holder has a way to hand its
    // connection back.
    EXPECT_EQ(pool->checkin(out), 0);
    ASSERT_EQ(this->init(0, 2), 0);
    // An initial size of zero opens nothing. It also shows that the connection returned after
    // terminate was not kept as idle.
    EXPECT_EQ(pool->availableCount(), 0);
    DBConnection* again = pool->checkout();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(pool->checkin(again), 0);
}

TYPED_TEST(PoolTest, CheckinRollsBackAndRestoresAutoCommit) {
    ASSERT_EQ(this->init(1, 1), 0);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    DBConnection* c = pool->checkout();
    ASSERT_NE(c, nullptr);
    TxObject tx(c);
    ASSERT_EQ(tx.setAutoCommit(false), 0);
    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {"h1", "m"})), 0);
    // Handed back on purpose with a registration pending and auto-commit off. The next user of the
    // same connection must meet neither.
    ASSERT_EQ(pool->checkin(c), 0);
    {
        // Built on the pool, a TxObject checks a connection out itself and gives it back when it
        // goes out of scope, which the count after the block confirms.
        TxObject next(pool);
        ASSERT_EQ(next.getConnection(), c);
        EXPECT_TRUE(c->autoCommit());
        EXPECT_EQ(registeredHosts(c), 0);
        TxObject none(pool);  // the only connection is taken
        EXPECT_EQ(none.getConnection(), nullptr);
        TQVR_RegisteredHost h;
        EXPECT_EQ(none.query(h), TxObject::NO_CONNECTION);
    }
    EXPECT_EQ(pool->availableCount(), 1);
}

TYPED_TEST(PoolTest, CallbackSeesEveryOpenedConnection) {
    std::atomic<int> seen{0};
    // The lambda captures nothing and reaches the counter through arg, the second member of the
    // callbacks.
    DBPoolCallbacks cb{[](DBConnection* c, void* arg) {
                           EXPECT_TRUE(c->isConnected());
                           ++*static_cast<std::atomic<int>*>(arg);
                       },
                       &seen};
    ASSERT_EQ(this->init(2, 3, &cb), 0);
    EXPECT_EQ(seen.load(), 2);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    std::vector<DBConnection*> out;
    while (DBConnection* c = pool->checkout()) out.push_back(c);
    // Two calls came from init and one from the checkout that opened the third connection. Reusing
    // the two idle ones added none.
    EXPECT_EQ(seen.load(), 3);
    for (DBConnection* c : out) pool->checkin(c);
}

TYPED_TEST(PoolTest, EightThreadsInsertAndReadThroughThePool) {
    constexpr int kThreads = 8, kRows = 40;
    // The limit equals the number of threads and each thread holds one connection at a time, so a
    // null checkout here counts as a failure.
    ASSERT_EQ(this->init(2, kThreads), 0);
    // Failures are counted rather than asserted, because a fatal assertion inside a thread would
    // leave just that thread's function and not the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRows; ++i) {
                TxObject tx(DBConnectionPool::Instance());
                if (tx.getConnection() == nullptr) {
                    ++failures;
                    continue;
                }
                // Appended, not "t" + ...: GCC 12 at -O3 takes that for an
                // overlapping copy (-Wrestrict).
                std::string host = "t";
                host += std::to_string(t);
                host += "-";
                host += std::to_string(i);
                TQVR_RegisteredHost h;
                h.host_name = host.c_str();
                h.master_host = "m";
                if (tx.insert(h) != 0) ++failures;
                TQVR_RegisteredHost r;
                if (tx.query(r, DBCondition().equals("host_name", host.c_str())) != 0 ||
                    tx.fetch(r) != 0 || r.host_name != host.c_str())
                    ++failures;
                // The read is closed before the transaction starts, so its result is not left open
                // across the change of auto-commit.
                tx.close(r);
                // A write after a read in one transaction must wait, not fail.
                if (tx.setAutoCommit(false) != 0 ||
                    tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {host.c_str(), "m2"})) !=
                        0 ||
                    tx.commit() != 0)
                    ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    TxObject tx(DBConnectionPool::Instance());
    TQVR_RegisteredHost h;
    // Each of the 8 threads registers 40 names of its own again with the new master, so 320 rows
    // are expected if no update was lost.
    EXPECT_EQ(tx.count(h, DBCondition().equals("master_host", "m2")), kThreads * kRows);
}

TYPED_TEST(PoolTest, UnreachableDatabase) {
    // The two backends fail in different ways: SQLite gets a path in a directory that should not
    // exist, PostgreSQL a correct address with a wrong password.
    std::string bad = TypeParam::name == std::string("SQLite")
                          ? std::string(DBConnection::embeddedDSN("/nonexistent-dir/x.db").c_str())
                          : this->src.dsn;
    std::string password = TypeParam::name == std::string("SQLite") ? "" : "wrong password";
    EXPECT_EQ(DBConnectionPool::init(bad.c_str(), this->src.user.c_str(), password.c_str(),
                                     this->src.schema.c_str(), 1, 1),
              -1);
    // A failed first connection still leaves a pool behind. Its checkout returns null, and the
    // attempt does not use up the slot.
    DBConnectionPool* pool = DBConnectionPool::Instance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->availableCount(), 0);
    EXPECT_EQ(pool->checkout(), nullptr);
    EXPECT_EQ(pool->inUseCount(), 0);

    EXPECT_EQ(this->init(1, 0), -1);  // no room for any connection: no pool
    EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
}

}  // namespace
