// The query base: the ending integer by the request's user and the
// administrators, its form on the wire, and the failures it reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fwork/UserCommand.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

namespace {

// do_command does nothing here, so the tests call the base's own methods directly and see no
// effect of a real command.
class Query : public UserCommand {
public:
    explicit Query(QvStream& s) : UserCommand(s, nullptr) {}
    void do_command() override {}
};

// administratorsSource is a plain function pointer, so the lambda stored in it cannot capture; the
// names have to live at namespace scope.
std::vector<string> g_admins;

// Swaps the administrators source for one scope. The destructor puts the old one back even when a
// failed ASSERT returns from the test early, so later tests don't inherit these names.
struct Admins {
    explicit Admins(std::vector<string> names) : saved(UserCommand::administratorsSource) {
        g_admins = std::move(names);
        UserCommand::administratorsSource = [] { return g_admins; };
    }
    ~Admins() { UserCommand::administratorsSource = saved; }
    std::vector<string> (*saved)();
};

TEST(UserCommand, EndingIntegerByUserAndAdministrators) {
    const struct {
        const char* user;
        std::vector<string> admins;
        int ending;
    } cases[] = {
        {"", {}, 2},
        {"", {string("root")}, 2},
        {"alice", {string("root"), string("alice")}, 1},
        {"alice", {string("root")}, 0},
        {"Alice", {string("alice")}, 0},   // names match exactly
        {"ali", {string("alice")}, 0},     // never a prefix
        {"bob", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        Admins admins(c.admins);
        datum d{};
        {
            // The encoder is destroyed at the end of this block, before d is opened for decoding;
            // the buffer behind d.dptr outlives it and is freed by the test.
            QvStream out(&d, XDR_ENCODE);
            Query q(out);
            q.CmdUser = string(c.user);
            EXPECT_EQ(q.ending_integer(), c.ending);
            EXPECT_EQ(q.send_ending_integer(), 1);
        }
        // One record: an integer element of that value, and nothing after it.
        QvStream in(&d, XDR_DECODE);
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e));
        ASSERT_NE(e, nullptr);
        // -1 is no ending in the table, so a to_int that leaves got untouched cannot pass for a
        // match.
        int got = -1;
        EXPECT_TRUE(e->to_int(got));
        EXPECT_EQ(got, c.ending);
        e->deallocate();
        int extra = 0;
        EXPECT_FALSE(in.route(extra));
        std::free(d.dptr);
    }
    // Without the configuration's list nobody is an administrator.
    auto saved = UserCommand::administratorsSource;
    // With no source set, even the name root gives 0: the name by itself carries no rank, unlike
    // the empty user above, who gets 2 without being in a list.
    UserCommand::administratorsSource = nullptr;
    datum d{};
    {
        QvStream out(&d, XDR_ENCODE);
        Query q(out);
        q.CmdUser = string("root");
        EXPECT_EQ(q.ending_integer(), 0);
    }
    std::free(d.dptr);
    UserCommand::administratorsSource = saved;
}

TEST(UserCommand, AnEndOfRecordThatCannotGoIsReported) {
    // Must exist before the failing call, since take() is compared with the complete text logged
    // from here on.
    LogCapture log(D_ALWAYS);
    // A stream without a connection takes the integer but cannot send it.
    QvStream out(static_cast<FileDesc*>(nullptr), 5);
    out.encode();
    Query q(out);
    EXPECT_EQ(q.send_ending_integer(), 0);
    EXPECT_EQ(log.take(), "Cannot send end of record\n");
}

TEST(UserCommand, ListsStartEmptyAndTheBaseTakesEveryStep) {
    datum d{};
    QvStream out(&d, XDR_ENCODE);
    Query q(out);
    // Goes through pointers so that the query's own lists are examined, not copies whose capacity
    // could differ.
    for (const Vector<string>* v : {&q.CmdUserList, &q.CmdHostList, &q.CmdStepList, &q.CmdJobList, &q.CmdGroupList,
                                    &q.CmdClassList, &q.CmdReservationList, &q.CmdPartitionList,
                                    &q.CmdBasePartitionList, &q.step_ids_list, &q.CmdDataList, &q.CmdETagList}) {
        EXPECT_EQ(v->size(), 0);
        EXPECT_EQ(v->capacity(), 0);
        EXPECT_EQ(v->getIncrement(), 5);
    }
    EXPECT_EQ(q.CmdOpList.size(), 0);
    EXPECT_EQ(q.CmdElemList.size(), 0);
    // Two null pointers still give 1, so the base accepts a step without looking at its arguments.
    EXPECT_EQ(q.check_step(nullptr, nullptr), 1);
    std::free(d.dptr);
}

}  // namespace
