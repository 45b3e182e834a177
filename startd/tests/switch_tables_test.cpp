// A step's network tables: the table's entries and merges, and the list's
// insertion, merging, kinds, loading marks, lookups and sending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/Job.h"
#include "job/QvSwitchTable.h"
#include "startd/NetworkTableOutboundTransaction.h"
#include "startd/QvSwitchTableList.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// Fills in the identity and one entry per task, then returns the same pointer so that it can wrap
// a new expression. Task 0 gets window 10, task 1 window 11. No reference is taken: that is left
// to the caller or to the list the table goes into.
QvSwitchTable* table(QvSwitchTable* t, int context, int id, std::vector<int> tasks = {}, uint64_t nwid = 7) {
    t->networkId = nwid;
    t->contextId = context;
    t->tableId = id;
    t->jobStepId = "node1.4.0";
    t->protocol = "MPI";
    t->instance = 1;
    t->jobKey = 44;
    t->isUserSpace = true;
    for (int task : tasks) {
        QvSwitchTableEntry e;
        e.task_id = task;
        e.adapter_window = task + 10;
        t->addEntry(e);
    }
    return t;
}

// A step that hands out sequence numbers from a seam and keeps what would
// be queued.
struct SendingStep : StartdStep {
    // job_ is a member, not a heap object, so the step keeps a reference of its own on it. Letting
    // go of the job later then cannot bring the count down to zero.
    SendingStep() {
        job_.get_ref("test");
        job(&job_);
        id(string("node1.4.0"));
    }
    // Drops the references taken in queueNTBLTx. The job is detached here because job_ is
    // destroyed before the base class destructor runs, which would otherwise still see a pointer
    // to it.
    ~SendingStep() override {
        for (auto* t : queued) t->rel_ref("test");
        job(nullptr);
    }
    int getSequence(string host) override {
        if (host != "child1") return StartdStep::getSequence(host);
        return next_seq++;
    }
    // The vector holds plain pointers, so a reference keeps each transaction alive after the send
    // returns. Whoever empties queued must release them first.
    void queueNTBLTx(NetworkTableOutboundTransaction* cmd, StartdMachine*) override {
        cmd->get_ref("test");
        queued.push_back(cmd);
    }
    Job job_;
    // Starts above zero so that a number handed out here can be told from the 0 used where there
    // is no sequence.
    int next_seq = 5;
    std::vector<NetworkTableOutboundTransaction*> queued;
};

struct Hosts {
    Hosts() {
        // Must be set before the lookups below, so that the machines they create are StartdMachine
        // objects.
        QvMachine::setCreateFunction(StartdMachine::createStartdMachine);
        for (const char* h : {"child1", "child2"}) Machine::get_machine(h);
    }
};

TEST(SwitchTable, EntriesByTaskIdAndMerges) {
    auto* a = table(new QvSwitchTableIB, 3, 1, {0, 1});
    auto* b = table(new QvSwitchTableIB, 3, 1, {1, 2, 3});
    a->get_ref("test");
    b->get_ref("test");
    LogCapture log(D_ALWAYS);
    QvSwitchTableEntry dup;
    dup.task_id = 0;
    dup.adapter_window = 99;
    // Entries are matched by task id alone: task 0 is already there, so window 99 is dropped and 0
    // entries are added.
    EXPECT_EQ(a->addEntry(dup), 0);
    EXPECT_NE(log.take().find("task 0 is already in network table"), std::string::npos);
    EXPECT_EQ(a->entries()[0].adapter_window, 10) << "the first entry stays";
    string from("child1");
    int count = -1;
    // The table holds tasks 0 and 1 and is given 1, 2 and 3: task 1 is a duplicate, so two are
    // added.
    EXPECT_EQ(a->add(*b, from, &count), 2);
    EXPECT_EQ(count, 1) << "one contributor so far";
    a->add(*b, from, &count);
    EXPECT_EQ(count, 1) << "the same sender again";
    string other("child2");
    log.take();
    // A merge that adds no entry still counts its sender as a contributor.
    EXPECT_EQ(a->add(*b, other, &count), 0);
    EXPECT_EQ(count, 2) << "by distinct sender";
    EXPECT_NE(log.take().find("task 1 is already in network table"), std::string::npos) << "merge duplicates logged";
    EXPECT_EQ(a->contributors(), 2);
    EXPECT_EQ(a->tasksUpdated(), 4);
    int range = 1;
    auto* c = table(new QvSwitchTableIB, 3, 1, {3, 4});
    c->get_ref("test");
    // Of tasks 3 and 4 just 4 is new, so 1 is returned. The range argument is overwritten with the
    // total: tasks 0 to 4 make 5.
    EXPECT_EQ(a->addTaskRange(*c, range), 1);
    EXPECT_EQ(range, 5) << "the entries the table holds now";
    string id;
    EXPECT_EQ(std::string(a->id(id).data()), "(3,1)");
    const struct {
        uint64_t nwid;
        int context, table;
        const char* step;
        // The first row matches in full; each later row changes one part of the identity: network
        // id, context, table id or step.
        int same;
    } cases[] = {{7, 3, 1, "node1.4.0", 1}, {8, 3, 1, "node1.4.0", 0}, {7, 4, 1, "node1.4.0", 0},
                 {7, 3, 2, "node1.4.0", 0}, {7, 3, 1, "node1.5.0", 0}};
    for (const auto& k : cases) {
        QvSwitchTable t;
        table(&t, k.context, k.table, {}, k.nwid);
        t.jobStepId = k.step;
        EXPECT_EQ(a->isSameTable(t), k.same) << k.nwid << k.context << k.table << k.step;
    }
    EXPECT_NE(a->ktbBlock(), nullptr);
    QvSwitchTable plain;
    EXPECT_EQ(plain.ktbBlock(), nullptr);
    for (auto* t : {a, b, c}) t->rel_ref("test");
}

TEST(SwitchTableList, InsertAddAllocateAndLookups) {
    QvSwitchTableList list;
    EXPECT_FALSE(list.insertNetworkTable(nullptr));
    auto* first = table(new QvSwitchTableIP, 3, 1, {0});
    first->get_ref("test");
    EXPECT_TRUE(list.insertNetworkTable(first));
    EXPECT_EQ(first->display_ref(), 2);
    QvSwitchTable equal;
    // This table lives on the stack, so the test's own reference keeps its count from reaching
    // zero.
    equal.get_ref("test");
    table(&equal, 3, 1);
    // Refused although it is a plain table without entries and the first is a QvSwitchTableIP with
    // task 0: kind and entries play no part in the match.
    EXPECT_FALSE(list.insertNetworkTable(&equal));
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(list.getSwitchTable(-1), nullptr);
    EXPECT_EQ(list.getSwitchTable(1), nullptr);
    EXPECT_EQ(list.getSwitchTable(0), first);

    // No match: a new table of the same kind and identity, merged, with a
    // reference for the caller.
    auto* from_child = table(new QvSwitchTableHFI, 5, 2, {4, 5});
    from_child->get_ref("test");
    // The total is separate from the entries: the merged table below reports 8 tasks in all but 2
    // updated.
    from_child->sizeFor(8);
    string sender("child1");
    int count = 0;
    EXPECT_EQ(list.addNetworkTable(nullptr, sender, &count), nullptr);
    QvSwitchTable* merged = list.addNetworkTable(from_child, sender, &count);
    ASSERT_NE(merged, nullptr);
    EXPECT_NE(merged, from_child);
    EXPECT_STREQ(merged->type_name(), "QvSwitchTableHFI");
    EXPECT_EQ(merged->contextId, 5);
    EXPECT_EQ(merged->tableId, 2);
    EXPECT_EQ(merged->jobStepId, from_child->jobStepId);
    EXPECT_EQ(merged->totalTasks(), 8);
    EXPECT_EQ(merged->tasksUpdated(), 2);
    EXPECT_EQ(merged->display_ref(), 2) << "the list's and the caller's";
    EXPECT_FALSE(merged->isLoaded());
    merged->rel_ref("test");

    // The range form sizes a new table for the given total.
    auto* range = table(new QvSwitchTableIB, 6, 0, {1});
    range->get_ref("test");
    int added = 0;
    QvSwitchTable* r = list.addNetworkTable(range, 16, added);
    EXPECT_EQ(r->totalTasks(), 16);
    EXPECT_EQ(added, 1);
    r->rel_ref("test");

    // A type name of no kind: an unsized plain table.
    struct Odd : QvSwitchTable {
        // The kind of a new table is chosen by this name, so an unknown one leads to the plain
        // fallback.
        const char* type_name() const override { return "QvSwitchTableXYZ"; }
    };
    Odd odd;
    odd.get_ref("test");
    table(&odd, 9, 9);
    odd.sizeFor(4);
    list.writeLock();
    QvSwitchTable* plain = list.allocateTable(&odd);
    list.unlock();
    EXPECT_STREQ(plain->type_name(), "QvSwitchTable");
    EXPECT_EQ(plain->totalTasks(), 0);
    // The four are first, merged, r and plain; allocateTable put the last one into the list
    // itself.
    EXPECT_EQ(list.size(), 4);

    // Loading marks.
    QvSwitchTableList empty;
    EXPECT_TRUE(empty.allTablesLoaded());
    EXPECT_TRUE(empty.areAllTablesLoaded());
    EXPECT_FALSE(list.areAllTablesLoaded());
    for (int i = 0; i < list.size(); ++i) list.markLoaded(list.getSwitchTable(i));
    EXPECT_TRUE(list.areAllTablesLoaded());
    // The vector already holds first, yet four tables come back and not five. Each comes with a
    // reference that the caller must release.
    std::vector<QvSwitchTable*> all{first};
    list.getNetworkTables(all);
    EXPECT_EQ(all.size(), 4u);
    for (auto* t : all) t->rel_ref("test");

    // A copy holds its own references.
    {
        // The count of 3 for first is made up of the test, the list and the copy; the copy's share
        // goes when its scope ends.
        QvSwitchTableList copy(list);
        EXPECT_EQ(copy.size(), 4);
        EXPECT_EQ(first->display_ref(), 3);
    }
    EXPECT_EQ(first->display_ref(), 2);
    list.clearNetworkTableList();
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(first->display_ref(), 1);
    for (auto* t : {first, from_child, range}) t->rel_ref("test");
}

TEST(SwitchTableList, SendingToAChild) {
    Hosts hosts;
    const struct {
        int version;
        // Expected sequence numbers: at version 219 both transactions carry 0, at 220 they take 5
        // and 6 from the step's counter.
        std::vector<int> seqs;
    } cases[] = {{219, {0, 0}}, {220, {5, 6}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SendingStep step;
        step.oldestQVVersion(c.version);
        QvSwitchTableList empty;
        string child("child1");
        empty.sendAllTables(child, &step);
        EXPECT_TRUE(empty.isChildReady());
        EXPECT_TRUE(step.queued.empty());

        // Declared after step, so the list is destroyed first. The queued transactions hold their
        // own references, which keep the tables alive until the step lets go of them.
        QvSwitchTableList list;
        auto* a = table(new QvSwitchTableIB, 3, 1, {0});
        auto* b = table(new QvSwitchTableIB, 3, 2, {0});
        // The test takes no reference of its own on a and b, so the count of 2 checked below is
        // made up of the list and one transaction.
        list.insertNetworkTable(a);
        list.insertNetworkTable(b);
        LogCapture log(D_ALWAYS);
        string nowhere("nowhere-host");
        list.sendAllTables(nowhere, &step);
        EXPECT_FALSE(list.isChildReady());
        EXPECT_NE(log.take().find("NTBL:void QvSwitchTableList::sendAllTables(string&, StartdStep*): The Network "
                                  "Table can not be sent to host (nowhere-host).\n"),
                  std::string::npos);
        // The failed send before this queued nothing, which is why exactly two transactions are
        // expected now.
        list.sendAllTables(child, &step);
        EXPECT_TRUE(list.isChildReady());
        ASSERT_EQ(step.queued.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(step.queued[i]->seqno, c.seqs[i]);
            EXPECT_EQ(step.queued[i]->retry_count, 0);
            EXPECT_EQ(step.queued[i]->retry_max, 9);
            EXPECT_EQ(step.queued[i]->routeFlag(), 0x440000D4u);
        }
        EXPECT_EQ(step.queued[0]->network_table, a);
        EXPECT_EQ(a->display_ref(), 2) << "the list's and the transaction's";
        if (c.version > 219) {
            // Not a neighbour: 0.
            string other("child2");
            list.sendAllTables(other, &step);
            EXPECT_EQ(step.queued.back()->seqno, 0);
        }
        // Only loaded tables not yet sent, once.
        for (auto* t : step.queued) t->rel_ref("test");
        step.queued.clear();
        // Loading a alone separates the two tables: b is not loaded and must stay unsent. The
        // second verify call finds a already marked as sent and queues nothing more.
        a->isLoaded(true);
        list.verifyTablesSent(child, &step);
        list.verifyTablesSent(child, &step);
        ASSERT_EQ(step.queued.size(), 1u);
        EXPECT_EQ(step.queued[0]->network_table, a);
        // Holds for version 220 as well, where the counter would have given 7: this path does not
        // use a sequence number.
        EXPECT_EQ(step.queued[0]->seqno, 0);
        EXPECT_TRUE(a->isSent());
        EXPECT_FALSE(b->isSent());
    }
}

}  // namespace
