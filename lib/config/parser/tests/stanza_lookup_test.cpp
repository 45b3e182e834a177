// Stanza lookup by label: machines by host name (a short name finds its
// qualified stanza, two qualified names must agree whole), other types by
// the exact label; the first stanza read wins.
#include <gtest/gtest.h>

#include <string>

#include "config/parser/ConfigTree.h"

namespace {

TEST(StanzaLookup, LabelsAsTheirTypeCompares) {
    ConfigTree tree;
    ConfigStanza& qualified = tree.addStanza(STANZA_MACHINE, "node1.a.com", "admin", 1);
    ConfigStanza& shortName = tree.addStanza(STANZA_MACHINE, "node2", "admin", 2);
    ConfigStanza& address = tree.addStanza(STANZA_MACHINE, "10.0.0.1", "admin", 3);
    ConfigStanza& klass = tree.addStanza(STANZA_CLASS, "Small", "admin", 4);
    bool created = true;
    EXPECT_EQ(&tree.addStanza(STANZA_MACHINE, "NODE1", "admin", 5, &created), &qualified);
    EXPECT_FALSE(created);

    struct Case {
        StanzaType type;
        const char* label;
        const ConfigStanza* want;
    };
    const Case cases[] = {
        {STANZA_MACHINE, "node1", &qualified},        {STANZA_MACHINE, "NODE1.a.com", &qualified},
        {STANZA_MACHINE, "node1.b.com", nullptr},     {STANZA_MACHINE, "node2.x.com", &shortName},
        {STANZA_MACHINE, "10.0.0.1", &address},       {STANZA_MACHINE, "10", nullptr},
        {STANZA_CLASS, "Small", &klass},              {STANZA_CLASS, "small", nullptr},
        {STANZA_MACHINE, "Small", nullptr},           {STANZA_MACHINE, "", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(tree.stanza(c.type, c.label), c.want) << c.label;
}

// Labels that share a host key: a short name finds the first read, each
// qualified name its own; a cleared tree finds none and files anew.
TEST(StanzaLookup, SharedHostKeyFirstReadWins) {
    ConfigTree tree;
    ConfigStanza& a = tree.addStanza(STANZA_MACHINE, "node3.a.com", "admin", 1);
    ConfigStanza& b = tree.addStanza(STANZA_MACHINE, "node3.b.com", "admin", 2);
    ConfigStanza& c = tree.addStanza(STANZA_MACHINE, "node3.c.com", "admin", 3);
    EXPECT_EQ(tree.stanza(STANZA_MACHINE, "node3"), &a);
    EXPECT_EQ(tree.stanza(STANZA_MACHINE, "node3.b.com"), &b);
    EXPECT_EQ(tree.stanza(STANZA_MACHINE, "NODE3.C.COM"), &c);
    bool created = true;
    EXPECT_EQ(&tree.addStanza(STANZA_MACHINE, "node3.c.com", "admin", 4, &created), &c);
    EXPECT_FALSE(created);
    EXPECT_EQ(tree.stanzas(STANZA_MACHINE).size(), 3u);

    tree.clear();
    EXPECT_EQ(tree.stanza(STANZA_MACHINE, "node3"), nullptr);
    EXPECT_TRUE(tree.stanzas(STANZA_MACHINE).empty());
    ConfigStanza& again = tree.addStanza(STANZA_MACHINE, "node3.b.com", "admin", 5, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(tree.stanza(STANZA_MACHINE, "node3"), &again);
}

}  // namespace
