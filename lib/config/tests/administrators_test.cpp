// The queries' administrators are those of the configuration in use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConfigFiles.h"
#include "config/QvConfigReader.h"
#include "fwork/UserCommand.h"
#include "sdo/stream/QvStream.h"

namespace {

// The empty do_command() is not run here: the test sets CmdUser directly and asks
// ending_integer().
class Query : public UserCommand {
public:
    explicit Query(QvStream& s) : UserCommand(s, nullptr) {}
    void do_command() override {}
};

TEST(QueryAdministrators, TheEndingIntegerFollowsQuarvAdmin) {
    QvConfigReader::install();
    ConfigFiles files;
    QvConfig cfg{"QueryAdministrators"};
    files.admin("qv_cluster: type = cluster\n");
    datum d{};
    // The answer is 1 for a user on the list, 0 for one who is not and 2 when the user name is
    // empty. The cases share one reader and one query, so their order matters: carol goes from 0
    // to 1 when the list changes, and back to 0 when the keyword disappears.
    QvStream out(&d, XDR_ENCODE);
    Query q(out);
    const struct {
        const char* admins;
        const char* user;
        int ending;
    } cases[] = {
        {"QUARV_ADMIN = alice, bob\n", "bob", 1},
        {"QUARV_ADMIN = alice, bob\n", "carol", 0},
        {"QUARV_ADMIN = alice, bob\n", "", 2},
        // A reread configuration's list replaces the old one.
        {"QUARV_ADMIN = carol\n", "carol", 1},
        {"QUARV_ADMIN = carol\n", "bob", 0},
        {"", "carol", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.admins) + c.user);
        files.config(std::string("ADMIN_FILE = Quarv_admin\n") + c.admins);
        ASSERT_EQ(cfg.read(), 1);
        q.CmdUser = string(c.user);
        EXPECT_EQ(q.ending_integer(), c.ending);
    }
    // The test frees the encode buffer itself; a null pointer is fine here.
    std::free(d.dptr);
    QvConfigReader::reset();
}

}  // namespace
