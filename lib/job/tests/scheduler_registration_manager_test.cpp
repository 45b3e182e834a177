// The registration list that the schedd and the resource manager share:
// one entry per id, the list's references, a replacement in order.
#include <gtest/gtest.h>

#include "job/SchedulerRegistrationManager.h"

namespace {

// A registration that reports its destruction.
class Watched : public SchedulerRegistration {
public:
    Watched(const char* id, int& gone) : gone_(gone) { scheduler_id = id; }
    // Overrides the base destructor, so the count also rises when the manager lets go of the
    // object through a base pointer.
    ~Watched() override { ++gone_; }

private:
    // Refers to a local of the test, which is declared before the manager and so outlives the
    // registrations it holds.
    int& gone_;
};

}  // namespace

TEST(SchedulerRegistrationManager, OneEntryPerIdAndTheListsReferences) {
    int gone = 0;
    SchedulerRegistrationManager m;
    Watched* first = new Watched("a", gone);
    m.addSchedulerRegistration(first);
    m.addSchedulerRegistration(new Watched("b", gone));
    // The same object again keeps it alive; another of its id replaces it.
    m.addSchedulerRegistration(first);
    EXPECT_EQ(gone, 0);
    // Adding "a" again moved it behind "b" instead of making a second entry.
    EXPECT_EQ(m.names(), (std::vector<std::string>{"b", "a"}));
    Watched* second = new Watched("a", gone);
    m.addSchedulerRegistration(second);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(m.getSchedulerRegistration("a"), second);

    // The count starts at 2, with "b" and the second "a". Removing "a" works once and then finds
    // nothing, so no older entry of that id was left behind.
    struct Case {
        const char* id;
        bool removed;
        int count;
    } cases[] = {{"none", false, 2}, {"a", true, 1}, {"a", false, 1}, {"b", true, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(m.removeSchedulerRegistration(c.id), c.removed) << c.id;
        EXPECT_EQ(m.count(), c.count) << c.id;
    }
    // The replaced "a", its successor and "b".
    EXPECT_EQ(gone, 3);
}

TEST(SchedulerRegistrationManager, AReplacementTakesOverTheListInOrder) {
    int gone = 0;
    SchedulerRegistrationManager m;
    m.addSchedulerRegistration(new Watched("old", gone));
    ContextList<SchedulerRegistration> list;
    list.notOwner();
    list.donotLocate();
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    for (const char* id : {"x", "y", "z"}) list.insert_last(new Watched(id, gone), c);
    m.replaceSchedulerRegistrations(list);
    // Only "old" is destroyed; x, y and z pass to the manager alive, and the source list ends up
    // empty.
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(m.names(), (std::vector<std::string>{"x", "y", "z"}));
    SchedulerRegistrationManager::cursor_t walk = nullptr;
    std::vector<std::string> walked;
    for (SchedulerRegistration* r = m.getFirstSchedulerRegistration(walk); r != nullptr;
         r = m.getNextSchedulerRegistration(walk))
        walked.push_back(r->scheduler_id.c_str());
    EXPECT_EQ(walked, m.names());
    m.destroySchedulerRegistrations();
    // The earlier 1 plus the three that were taken over.
    EXPECT_EQ(gone, 4);
}
