// The stanza buffers of a configuration and the segment that holds them:
// the model read back from the buffers (and from a segment) is the model
// read from the files, each reader expands $(host) for itself, bad buffers
// are refused whole, and a segment is current only while its sources are.
#include <gtest/gtest.h>

#include <sys/ipc.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigFiles.h"
#include "ShmSandbox.h"
#include "config/ConfigStringContainer.h"
#include "config/QvCluster.h"
#include "config/QvConfigBuffers.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigStats.h"
#include "config/QvMCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "config/QvShmConfig.h"
#include "fwork/HostResolver.h"
#include "sdo/AttributeTable.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"
#include "util/dprintf.h"

namespace {

// Plain and expandable keywords interleaved, so that their order shows.
const char* const configText =
    "ADMIN_FILE = Quarv_admin\n"
    "RELEASEDIR = /opt/quarv\n"
    "BIN = $(RELEASEDIR)/bin\n"
    "RESTARTS_PER_HOUR = 12\n"
    "COMM = /var/$(host)/comm\n"
    "QUARV_ADMIN = alice, bob\n"
    "MASTER_LOG = $(tilde)/log/MasterLog\n"
    "CENTRAL_MANAGER_LIST = cm1 cm2\n";

// Machines in two groups, out of name order, and machines of no group;
// a "default" of every type that has one; two clusters (a multicluster),
// the local one not first; adapters and regions.
const char* const adminText =
    "default: type = machine\n"
    "         machine_speed = 2.5\n"
    "rd3:     type = machine\n"
    "         machine_group = zframe\n"
    "         adapters = en0 bond0\n"
    "rd1:     type = machine\n"
    "         machine_group = aframe\n"
    "         schedd_runs_here = true\n"
    "rd2:     type = machine\n"
    "         super_node = 3\n"
    "rd4:     type = machine\n"
    "         machine_group = aframe\n"
    "         feature = $(host)_fast\n"
    "lone:    type = machine\n"
    "         machine_group = nosuchgroup\n"
    "zframe:  type = machine_group\n"
    "aframe:  type = machine_group\n"
    "default: type = class\n"
    "         max_processors = 2\n"
    "small:   type = class\n"
    "         max_processors = 4\n"
    "big:     type = class\n"
    "alice:   type = user\n"
    "         default_class = small\n"
    "staff:   type = group\n"
    "         priority = 5\n"
    "north:   type = region\n"
    "         region_mgr_list = rd1 rd2\n"
    "         adapter_heartbeat_interval = 10\n"
    "en0:     type = adapter\n"
    "         interface_name = rd3-en0\n"
    "         network_type = ethernet\n"
    "en1:     type = adapter\n"
    "         interface_name = rd3-en1\n"
    "bond0:   type = adapter\n"
    "         managed_adapters = en1\n"
    "west:    type = cluster\n"
    "east:    type = cluster\n"
    "         local = true\n"
    "         main_scale_across_cluster = true\n";

// The length is passed along so that a text with a zero byte inside is copied whole and a
// difference behind that byte still shows in the dumps.
std::string s(const string& t) { return std::string(t.c_str(), t.length()); }

// The whole tree, entry by entry, with where each came from.
std::string dumpTree(const ConfigTree& t) {
    // Both the raw and the expanded text of an entry are printed, with file and line, so two trees
    // give the same string only if text, expansion, origin and order agree.
    std::ostringstream o;
    for (const ConfigEntry& e : t.keywords())
        o << "keyword " << s(e.key) << " = " << s(e.raw) << " | " << s(e.value) << " @" << s(e.file) << ":" << e.line
          << "\n";
    // Walking the types by number puts the stanzas in a fixed order of types, while within a type
    // the order is the tree's own and is therefore part of what is compared.
    for (int ty = 0; ty < STANZA_TYPE_COUNT; ++ty) {
        const auto type = static_cast<StanzaType>(ty);
        std::vector<const ConfigStanza*> all;
        // The default stanza is fetched by its own call and put ahead of the named ones. A type
        // without a default adds nothing here.
        if (const ConfigStanza* d = t.defaultStanza(type)) all.push_back(d);
        for (const ConfigStanza* st : t.stanzas(type)) all.push_back(st);
        for (const ConfigStanza* st : all) {
            // The mark for defaults() records the link from a stanza to its default, which a
            // reader of buffers has to set up again and which the entries alone would not show.
            o << ConfigStanza::typeName(type) << " " << s(st->label()) << " @" << s(st->file()) << ":" << st->line()
              << (st->defaults() ? " (with default)" : "") << "\n";
            for (const ConfigEntry& e : st->entries())
                o << "  " << s(e.key) << " = " << s(e.raw) << " | " << s(e.value) << " @" << s(e.file) << ":"
                  << e.line << "\n";
        }
    }
    return o.str();
}

// The values of the model's objects that the reading tests look at.
std::string dumpModel() {
    // The result is one text that the tests compare as a whole with the one taken after reading
    // the files. It starts with the tree and goes on to the objects built from it, so an error in
    // building objects from a correct tree shows too.
    std::ostringstream o;
    o << dumpTree(*QvConfigReader::tree());
    for (const string& name : QvConfigReader::stanzaNames(STANZA_MACHINE)) {
        QvConfig* c = QvConfigReader::find_stanza(STANZA_MACHINE, name);
        auto* m = dynamic_cast<QvMachine*>(c);
        // This is reached when nothing was found and also when the object is of another class. In
        // the second case c still holds a reference, which has to be given back before going on.
        if (!m) {
            o << "machine " << s(name) << " missing\n";
            if (c) c->rel_ref("test");
            continue;
        }
        o << "machine " << s(name) << " speed " << m->machine_speed() << " schedd " << m->schedd_runs_here()
          << " super_node " << m->super_node() << " adapters " << m->adapterList().size() << " group "
          << (m->get_machine_group() ? s(m->get_machine_group()->name()) : std::string("-")) << " current "
          << m->isCurrent() << "\n";
        // find_stanza hands out a counted reference, so it is released after the last use of m,
        // which points to the same object.
        c->rel_ref("test");
    }
    for (const string& name : QvConfigReader::stanzaNames(STANZA_MACHINE_GROUP)) {
        QvConfig* c = QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, name);
        auto* g = dynamic_cast<QvMachineGroup*>(c);
        // A count of -1 stands for a group that could not be found, which keeps it apart from a
        // group that exists with 0 members.
        o << "machine_group " << s(name) << " members " << (g ? g->memberCount() : -1) << "\n";
        if (c) c->rel_ref("test");
    }
    for (StanzaType t : {STANZA_CLASS, STANZA_USER, STANZA_GROUP, STANZA_REGION, STANZA_ADAPTER}) {
        o << ConfigStanza::typeName(t) << ":";
        for (const string& name : QvConfigReader::stanzaNames(t)) o << " " << s(name);
        // No stanza has this name, so what comes back tells whether the type falls back to a
        // default object. The answer goes into the dump, so a default lost on the way through the
        // buffers is noticed.
        QvConfig* d = QvConfigReader::get_stanza(t, "no-such-stanza");
        o << (d ? " (default object)" : "") << "\n";
        if (d) d->rel_ref("test");
    }
    // The local cluster is read straight from the static pointer and, unlike the looked-up
    // objects, is not released. The region fetched from it below is.
    QvCluster* c = QvConfig::this_cluster;
    o << "local cluster " << (c ? s(c->getMyName()) : std::string("-")) << "\n";
    if (c) {
        if (QvRegion* r = c->getRegion("north")) {
            o << "region north interval " << r->get_adapterHeartbeatInterval() << "\n";
            r->rel_ref("test");
        }
        for (const string& cm : c->roles().cm_list) o << "central manager " << s(cm) << "\n";
    }
    Vector<QvMCluster*>& v = QvConfig::multiclusterVector();
    // The multiclusters are listed in the order of the vector, so a change of their order makes
    // the dumps differ.
    for (int i = 0; i < v.size(); ++i) o << "mcluster " << s(v[i]->getMyName()) << " flags " << v[i]->flags() << "\n";
    // These two are looked up through the reader's own interface and come expanded. COMM contains
    // $(host), so two dumps can agree only if both were taken under the same local name.
    o << "BIN " << s(QvConfigReader::getString("BIN")) << " COMM " << s(QvConfigReader::getString("COMM")) << "\n";
    return o.str();
}

// The pointers are copied, not the objects: the multiclusters still belong to the configuration,
// and the result must not be used after another read has replaced them.
std::vector<QvMCluster*> mclusters() {
    std::vector<QvMCluster*> out;
    Vector<QvMCluster*>& v = QvConfig::multiclusterVector();
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// Owns the memory of the encoded buffers and frees it when a test leaves early through a failed
// ASSERT. A case that replaces a buffer must free the old dptr first, because the destructor sees
// just what the list holds at the end. A null dptr does no harm to free().
struct Datums {
    SimpleVector<datum> list{0, 5};
    ~Datums() {
        for (int i = 0; i < list.size(); ++i) std::free(list[i].dptr);
    }
};

// A stanza form with only some attributes of ours, to say what a buffer of
// a broken writer would.
class OddForm : public Context {
public:
    // The type given here is what sub_type() reports, so a case can send any attributes under any
    // form's type, including a type that does not fit the buffer.
    explicit OddForm(QV_Type t) : t_(t) {}
    QV_Type sub_type() const override { return t_; }
    // The attribute ids are those of the real stanza forms, so a decoder takes an OddForm for one
    // of them. Built once on first use and shared by all objects of this class.
    static const AttributeTable& table() {
        static const AttributeTable t = AttributeTable::of<OddForm, Context>(
            attr<&OddForm::type>(QV_VarStanzaFormType, "type"), attr<&OddForm::label>(QV_VarStanzaFormLabel, "label"),
            attr<&OddForm::own>(QV_VarStanzaFormOwnCount, "own_count"),
            attr<&OddForm::entries>(QV_VarStanzaFormEntries, "entries"),
            attr<&OddForm::file_table>(QV_VarStanzaFormFileTable, "file_table"),
            attr<&OddForm::sub_types>(QV_VarStanzaFormSubTypes, "sub_types"),
            attr<&OddForm::sub_labels>(QV_VarStanzaFormSubLabels, "sub_labels"),
            attr<&OddForm::sub_files>(QV_VarStanzaFormSubFiles, "sub_files"),
            attr<&OddForm::sub_lines>(QV_VarStanzaFormSubLines, "sub_lines"),
            attr<&OddForm::sub_orders>(QV_VarStanzaFormSubOrders, "sub_orders"),
            attr<&OddForm::sub_counts>(QV_VarStanzaFormSubCounts, "sub_counts"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    // The stanza type is set apart from the form's type t_. Cases with a class form can leave this
    // default, the others must set it, or the form would be wrong in more than the one point under
    // test.
    int type = STANZA_CLASS;
    String label;
    // The number of entries announced as the stanza's own. It is not raised by entry(), so a case
    // sets it to fit the entries or, on purpose, not to.
    int own = 0;
    String entries;
    Vector<String> file_table;

    // One packed entry (big-endian lengths and numbers); a text length
    // may be given that is not the text's.
    void entry(const std::string& key, const std::string& raw, uint32_t file, uint32_t line,
               int64_t raw_length = -1) {
        // The packed bytes are taken out, extended and stored back as a whole with an explicit
        // length, since the numbers contain zero bytes.
        std::string b(entries.data(), static_cast<size_t>(entries.length()));
        auto u32 = [&b](uint32_t v) {
            // The shifts 24, 16, 8, 0 put the highest byte first: 1 << 20 becomes 00 10 00 00.
            for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<char>(v >> sh));
        };
        u32(static_cast<uint32_t>(key.size()));
        b += key;
        // The order is key length, key, value length, value, file, line. entry("a", "1", 0, 1)
        // thus gives 4 + 1 + 4 + 1 + 4 + 4 = 18 bytes. With raw_length 1 << 20 the third part
        // announces 1048576 bytes although one follows.
        u32(static_cast<uint32_t>(raw_length < 0 ? static_cast<int64_t>(raw.size()) : raw_length));
        b += raw;
        u32(file);
        u32(line);
        entries = string(b.data(), static_cast<int>(b.size()));
        // The table gets one name and no more, so 0 is the one valid file index, and a case that
        // passes 5 points beyond it.
        if (file_table.size() == 0) file_table.insert("f");
    }
    Vector<int> sub_types, sub_files, sub_lines, sub_orders, sub_counts;
    Vector<String> sub_labels;

    // One carried stanza of that type with count entries announced.
    void carry(StanzaType t, const char* name, int count) {
        // The sub_ vectors run in parallel: element i of each describes the same carried stanza.
        // One value goes into each of them per call, or the form would be broken in a way the case
        // does not mean.
        sub_types.insert(t);
        sub_labels.insert(name);
        if (file_table.size() == 0) file_table.insert("f");
        sub_files.insert(0);
        sub_lines.insert(1);
        sub_orders.insert(0);
        // The count is only announced, no entries are packed for it. With 0 the carried stanza is
        // complete as it stands, with a large number the entries are missing.
        sub_counts.insert(count);
    }

private:
    QV_Type t_;
};

// The names of the pairs of a buffer, in order ("-1" for the end marker).
std::vector<std::string> pairNames(const datum& d, unsigned& word, QV_Type form) {
    std::vector<std::string> names;
    // The stream works on a copy of the datum, so the caller's size and pointer stay as they are
    // and the buffer can be decoded or freed afterwards.
    datum view = d;
    QvStream in(&view, XDR_DECODE);
    int w = 0;
    // If not even the route word can be read, word keeps the caller's value, which is 0 in these
    // tests and matches no expected word.
    if (!in.route(w)) return names;
    word = static_cast<unsigned>(w);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(in, e)) break;
        // The pairs end with an integer in the place of a name. Its value is listed too, so a list
        // that ends in "-1" proves that the walk reached the marker, and one without it stopped
        // early.
        if (e->type() != QV_StringType) {
            int v = 0;
            e->to_int(v);
            names.push_back(std::to_string(v));
            Element::discard(e);
            break;
        }
        String n;
        e->to_string(n);
        names.push_back(s(n));
        Element::discard(e);
        // A fresh form for each pair, since the vectors of a used one would already be filled. It
        // must have the type of the buffer's forms, which is why the caller passes it in.
        OddForm skip(form);  // takes the attributes it knows, throws the others away
        // The pointer is not null, so decoding fills the object on the stack instead of creating
        // one, and there is nothing to discard.
        Element* into = &skip;
        if (!in.route(into)) break;
    }
    return names;
}

class ConfigBuffers : public ::testing::Test {
protected:
    // The order matters: the local name must be set before the read, because $(host) is expanded
    // then, and the dump must come last, because it is the measure for the models read back later.
    void SetUp() override {
        QvConfigReader::install();
        HostResolver::setLocalName("writer");
        files.config(configText);
        files.admin(adminText);
        ASSERT_EQ(cfg.read(), 1);
        fromFiles = dumpModel();
    }
    void TearDown() override {
        // The local name and the reader's state are global to the process, so both are put back
        // here, or the next test would start with this one's host name and model.
        HostResolver::setLocalName(nullptr);
        QvConfigReader::reset();
    }

    int encode(SimpleVector<datum>& out, int count) {
        // The count picks the set: RawBufferCount asks for the raw buffers, any other value for
        // the segment's. The result is checked with EXPECT because ASSERT cannot be used in a
        // function that returns a value, so callers put their own ASSERT around the call.
        string err;
        auto tree = QvConfigReader::tree();
        int rc = count == QvConfigBuffers::RawBufferCount
                     ? QvConfigBuffers::prepareRawConfigBuffers(*tree, mclusters(), out, err, "test")
                     : QvConfigBuffers::prepareShmBuffers(*tree, mclusters(), QvConfigBuffers::ShmCmd, out, err,
                                                          "test");
        EXPECT_EQ(rc, 0) << err.c_str();
        return rc;
    }

    ConfigFiles files;
    QvConfig cfg{"ConfigBuffers"};
    std::string fromFiles;
};

TEST_F(ConfigBuffers, TheModelFromTheBuffersIsTheModelFromTheFiles) {
    // The words are written out as numbers instead of being taken from routeWord(), so that a
    // change of the function or of the commands is noticed: 0xDA in the top byte, the command in
    // the lower 24 bits.
    struct Case {
        const char* name;
        int count;
        unsigned word;
    } cases[] = {{"segment buffers", QvConfigBuffers::ShmBufferCount, 0xDA000073u},
                 {"raw buffers", QvConfigBuffers::RawBufferCount, 0xDA00004Fu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datums b;
        ASSERT_EQ(encode(b.list, c.count), 0);
        ASSERT_EQ(b.list.size(), c.count);
        for (int i = 0; i < c.count; ++i) {
            unsigned word = 0;
            // The first six buffers of either set have the segment's types, those after them in
            // the raw set hold string containers. Just the word is of interest here, the names
            // that pairNames returns are dropped.
            pairNames(b.list[i], word, i < 6 ? QvConfigBuffers::shmType(i) : QV_ConfigStringContainerType);
            EXPECT_EQ(word, c.word) << "buffer " << i;
        }
        string err;
        auto tree = c.count == QvConfigBuffers::RawBufferCount ? QvConfigBuffers::decodeRawBuffers(b.list, err)
                                                               : QvConfigBuffers::decodeShmBuffers(b.list, err);
        ASSERT_NE(tree, nullptr) << err.c_str();
        // Values come back as written, not as the writer expanded them.
        const ConfigEntry* comm = tree->keyword("COMM");
        ASSERT_NE(comm, nullptr);
        EXPECT_EQ(s(comm->value), "/var/$(host)/comm");
        // The count is taken before the read and must grow by exactly one, which shows that the
        // decoded tree was installed as one new configuration. Decoding alone comes before this
        // point and is not counted.
        const int before = QvConfig::global_config_count.load();
        // Expansion takes place in this step. The local name is still "writer", as it was when the
        // files were read, so the dump below can be equal down to the expanded values.
        ASSERT_EQ(QvConfigReader::readTree(cfg, tree, QvConfigReader::masterConfig(), "test buffers"), 1);
        EXPECT_EQ(QvConfig::global_config_count.load(), before + 1);
        EXPECT_EQ(dumpModel(), fromFiles);
    }
}

// The pairs of each buffer: "default" once and first, then the type's
// stanzas; the default machine group (a carrier here) first, then every
// group in name order; the local cluster carries what has no buffer.
TEST_F(ConfigBuffers, PairsComeInTheirOrderAndNoneIsSkipped) {
    Datums b;
    ASSERT_EQ(encode(b.list, QvConfigBuffers::ShmBufferCount), 0);
    // The rows stand for buffers 0 to 5: classes, users, groups, multiclusters, machine groups,
    // clusters. "small" comes before "big" as in the administration file, but "aframe" before
    // "zframe" although the file has them the other way round. Users and groups have no "default"
    // stanza, so their rows start with a name.
    const std::vector<std::vector<std::string>> want = {
        {"default", "small", "big", "-1"},
        {"alice", "-1"},
        {"staff", "-1"},
        {"west", "east", "-1"},
        {"default", "aframe", "zframe", "-1"},
        {"west", "east", "-1"},
    };
    for (int i = 0; i < QvConfigBuffers::ShmBufferCount; ++i) {
        unsigned word = 0;
        EXPECT_EQ(pairNames(b.list[i], word, QvConfigBuffers::shmType(i)), want[i]) << "buffer " << i;
    }
    EXPECT_EQ(QvConfigBuffers::shmType(3), QV_MClusterType);

    // A multicluster of no cluster is not written, and what out held is freed.
    {
        // No cluster stanza is called "south", and that is what the writer refuses. The object
        // lives on the stack and is put into a copy of the list, so the configuration's own vector
        // never points to it.
        QvMCluster south("south");
        std::vector<QvMCluster*> with = mclusters();
        with.push_back(&south);
        string err;
        // b.list still holds the six good buffers from above. The call has to free them and leave
        // null pointers, otherwise the destructor of b would free the same memory a second time.
        EXPECT_EQ(QvConfigBuffers::prepareShmBuffers(*QvConfigReader::tree(), with, QvConfigBuffers::ShmCmd, b.list,
                                                     err, "test"),
                  -1);
        EXPECT_STREQ(err.c_str(), "test: Error routing QvMCluster object, south, into buffer.\n");
        for (int i = 0; i < b.list.size(); ++i) EXPECT_EQ(b.list[i].dptr, nullptr) << i;
    }
    // The top byte of the command is replaced, not combined: 0x12 gives way to 0xDA and the lower
    // three bytes 345678 stay.
    EXPECT_EQ(QvConfigBuffers::routeWord(0x12345678), 0xDA345678u);

    // A configuration without a cluster stanza gets a carrier for the
    // keywords and the regions, and no cluster stanza comes back.
    files.admin("north: type = region\n  region_mgr_list = rd1\nrd1: type = machine\n");
    ASSERT_EQ(cfg.read(), 1);
    // The measure is taken anew, because the files have changed and fromFiles describes the
    // earlier configuration.
    const std::string plain = dumpModel();
    Datums c;
    ASSERT_EQ(encode(c.list, QvConfigBuffers::ShmBufferCount), 0);
    unsigned word = 0;
    // The carrier goes under the name "qv_cluster" and is the one pair before the end marker,
    // since the configuration has no cluster stanza of its own.
    EXPECT_EQ(pairNames(c.list[5], word, QV_ClusterType), (std::vector<std::string>{"qv_cluster", "-1"}));
    string err;
    auto tree = QvConfigBuffers::decodeShmBuffers(c.list, err);
    ASSERT_NE(tree, nullptr) << err.c_str();
    EXPECT_TRUE(tree->stanzas(STANZA_CLUSTER).empty());
    // The machine group "default" was a carrier too, and the reader must not turn it into a stanza
    // that the files never had.
    EXPECT_EQ(tree->defaultStanza(STANZA_MACHINE_GROUP), nullptr);
    ASSERT_EQ(QvConfigReader::readTree(cfg, tree, QvConfigReader::masterConfig(), "test buffers"), 1);
    EXPECT_EQ(dumpModel(), plain);
}

// Writes the six buffers of the current configuration with its statistics
// into the segment of key, as the configurator does.
void writeSegment(int key, QvConfigStats& stats, int mode = 0744) {
    // ASSERT returns from this helper alone, not from the test that called it, so a test goes on
    // after a failure here and meets it again when it reads the segment.
    SimpleVector<datum> list(0, 5);
    string err;
    ASSERT_EQ(QvConfigBuffers::prepareShmBuffers(*QvConfigReader::tree(), mclusters(), QvConfigBuffers::ShmCmd, list,
                                                 err, "test"),
              0);
    QvShmConfig w(key, QvShmConfig::SHM_WRITE);
    ASSERT_EQ(w.lock(), 0);
    ASSERT_EQ(w.attachShm(), 0);
    // The statistics go in first, under the lock and while attached, together with the list of
    // buffers. The buffers themselves follow in the order of their index, each with the type that
    // belongs to it.
    ASSERT_EQ(w.updateConfigSourceData(&stats, list), 0);
    for (int i = 0; i < QvConfigBuffers::ShmBufferCount; ++i)
        ASSERT_EQ(w.writeBuffer(list[i], QvConfigBuffers::shmType(i)), 0);
    // Setting the mode is the last step of writing and marks the segment as finished, so it must
    // come after the last buffer. With mode 0 it is left out, which gives the state of a writer
    // that stopped before the end.
    if (mode) {
        ASSERT_EQ(w.setShmMode(mode), 0);
    }
    w.detachShm();
    w.unlock();
    for (int i = 0; i < list.size(); ++i) std::free(list[i].dptr);
}

class ConfigSegment : public ConfigBuffers {
protected:
    void SetUp() override {
        // The base class has to read the files first, because masterConfig() below is taken from
        // that read.
        ConfigBuffers::SetUp();
        master = QvConfigReader::masterConfig();
        // The flag and the key belong together: the tests that open the segment by this master
        // need both, and the key comes from the sandbox.
        master._flags |= MasterConfigData::SHM_KEY_IS_CONFIGURED;
        master.configured_shmkey = sandbox.key(0);
        ConfigDiagnostics diag;
        MasterConfigData m;
        // The files are parsed a second time to fill stats, which the read in the base class does
        // not hand out. The tree is dropped, and m is a separate object so that master keeps its
        // key.
        ASSERT_NE(QvConfigReader::parseFiles(m, diag, &stats), nullptr);
    }

    shmtest::ShmSandbox sandbox;
    MasterConfigData master;
    QvConfigStats stats;
};

TEST_F(ConfigSegment, ReadFromTheSegmentAndCurrentWhileTheSourcesAre) {
    // The statistics name the master file, the configuration file and the
    // administration file.
    EXPECT_EQ(stats._kind, QvConfigStats::FILE_STATS);
    ASSERT_EQ(stats._paths.size(), 3);
    EXPECT_EQ(s(stats._paths[2]), files.path("Quarv_admin"));

    EXPECT_EQ(QvConfigReader::getShm(master), nullptr) << "no segment yet";
    writeSegment(master.configured_shmkey, stats);
    QvShmConfig* shm = QvConfigReader::getShm(master);
    ASSERT_NE(shm, nullptr);
    EXPECT_TRUE(QvConfigReader::isConfigUptoDate(*shm));
    // The capture must be in place before the read, and with D_FULLDEBUG in its mask, to catch the
    // line that is looked for below.
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    ASSERT_EQ(QvConfigReader::readFromShm(cfg, *shm, master), 1);
    char line[96];
    // The key is printed with eight hex digits and leading zeros, so a key of 0x2a would show as
    // 0x0000002a.
    std::snprintf(line, sizeof line, "The configuration was read from the shared memory segment 0x%08x.\n",
                  static_cast<unsigned>(master.configured_shmkey));
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(dumpModel(), fromFiles);

    // A changed administration file: the segment is no longer current.
    files.admin(std::string(adminText) + "late: type = class\n");
    // The same attached segment is asked again after nothing but the file has changed, so the
    // answer must come from looking at the sources anew and not from the earlier result.
    EXPECT_FALSE(QvConfigReader::isConfigUptoDate(*shm));
    QvConfigReader::releaseShm(shm);
}

TEST_F(ConfigSegment, NotCurrentBeforeItIsMarkedWrittenOrWhenItsSourceIsGone) {
    // Written but still 0700 (the writer did not finish).
    writeSegment(master.configured_shmkey, stats, 0);
    QvShmConfig* shm = QvConfigReader::getShm(master);
    ASSERT_NE(shm, nullptr);
    EXPECT_FALSE(QvConfigReader::isConfigUptoDate(*shm));
    QvConfigReader::releaseShm(shm);

    // The recorded stamp is 77 in each row. A database source is current only if the stamp can be
    // had and is still 77. In the server row the stamp source fails and the result is current all
    // the same, so there the master file alone decides.
    struct Case {
        const char* name;
        QvConfigStats::Kind kind;
        bool db_answers;
        int64_t db_now;
        bool current;
    } cases[] = {
        {"database, stamp unchanged", QvConfigStats::DB_STATS, true, 77, true},
        {"database, stamp changed", QvConfigStats::DB_STATS, true, 78, false},
        {"database, stamp unknown", QvConfigStats::DB_STATS, false, 77, false},
        {"server, master file unchanged", QvConfigStats::SERVER_STATS, false, 0, true},
        {"no statistics", QvConfigStats::NO_STATS, false, 0, false},
    };
    // Static, so that the lambda below can use them without a capture and still see the values of
    // the current row.
    static bool answers;
    static int64_t now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvConfigStats st(c.kind);
        st.setMasterFile(stats._master_file);
        st._db_stamp = 77;
        answers = c.db_answers;
        now = c.db_now;
        QvConfigStats::dbStampSource = [](const String&, int64_t& stamp) {
            stamp = now;
            return answers;
        };
        EXPECT_EQ(st.isUpToDate(), c.current);
    }
    // The stamp source is shared by all statistics objects, so it is cleared before later tests
    // can reach it.
    QvConfigStats::dbStampSource = nullptr;
    QvConfigStats st(QvConfigStats::SERVER_STATS);
    // The master file is recorded before it is rewritten, otherwise the changed file would be
    // compared with itself.
    st.setMasterFile(stats._master_file);
    files.master("QuarvUserid = root\nQuarvConfig = " + files.path("Quarv_config") + "\n# changed\n");
    EXPECT_FALSE(st.isUpToDate()) << "a changed master file";
}

// One segment written on one node; two readers of other names each expand
// $(host) for themselves.
TEST_F(ConfigSegment, EveryReaderExpandsTheHostForItself) {
    writeSegment(master.configured_shmkey, stats);
    for (const char* node : {"nodea", "nodeb"}) {
        // The name has to change before readFromShm, where the expansion is done. The segment was
        // written under the name "writer", so /var/nodea/comm for the first reader and
        // /var/nodeb/comm for the second can only come from the unexpanded text.
        HostResolver::setLocalName(node);
        QvShmConfig* shm = QvConfigReader::getShm(master);
        ASSERT_NE(shm, nullptr);
        ASSERT_EQ(QvConfigReader::readFromShm(cfg, *shm, master), 1);
        // The segment is released before the values are looked at, so the model must have its own
        // copies of the texts.
        QvConfigReader::releaseShm(shm);
        EXPECT_EQ(s(QvConfigReader::getString("COMM")), std::string("/var/") + node + "/comm");
        auto rd4 = QvConfigReader::stanzaValues(STANZA_MACHINE, "rd4");
        ASSERT_NE(rd4, nullptr);
        // A stanza's value is checked beside the keyword, because it travels in another buffer:
        // rd4 belongs to "aframe" and is carried by that machine group.
        EXPECT_EQ(s(rd4->getString("feature")), std::string(node) + "_fast");
    }
}

// ---- bad buffers ------------------------------------------------------------

// A buffer written by hand: the route word, then whatever the case puts.
datum handMade(unsigned word, const std::function<void(QvStream&)>& body, bool flush = true) {
    datum d{};
    {
        // The stream lives in an inner block, so it is finished with d before d is returned. The
        // memory behind d then belongs to the caller, who puts it into a Datums.
        QvStream out(&d, XDR_ENCODE);
        int w = static_cast<int>(word);
        out.route(w);
        body(out);
        if (flush) out.xdrbuf_flush();
    }
    return d;
}

void putName(QvStream& out, const char* name) {
    // route() takes a reference to an element pointer, hence the named variable p. The element
    // stays on the stack, as encoding just reads it.
    StringElement e{String(name)};
    Element* p = &e;
    out.route(p);
}

void putEnd(QvStream& out) {
    IntegerElement e(-1);
    Element* p = &e;
    out.route(p);
}

void putForm(QvStream& out, OddForm& f) {
    Element* p = &f;
    out.route(p);
}

TEST_F(ConfigBuffers, BadBuffersAreRefusedWithTheirLineAndNothingIsInstalled) {
    // The cases from here on use the right word unless the word is what they test, so that the
    // decoder gets past it and fails at the part the case has spoilt.
    const unsigned shm = QvConfigBuffers::routeWord(QvConfigBuffers::ShmCmd);
    struct Case {
        const char* name;
        int index;
        std::function<datum()> make;
        const char* line;
    } cases[] = {
        {"a route word of another sender", 0, [&] { return handMade(0xDA000001u, putEnd); },
         "The QV_ClassType buffer does not carry the route word of a configuration buffer.\n"},
        {"the raw set's word in a segment buffer", 4,
         [&] { return handMade(QvConfigBuffers::routeWord(QvConfigBuffers::RawCfgCmd), putEnd); },
         "The machine_group buffer does not carry the route word"},
        {"an empty buffer", 3, [&] { return datum{}; }, "The QV_MClusterType buffer does not carry the route word"},
        {"no end marker", 1, [&] { return handMade(shm, [](QvStream&) {}); }, "Cannot route QV_UserType name\n"},
        {"a name longer than the buffer", 2,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 // A string element put together by hand: the type code, then a length of
                 // 2147483632 with no text after it. The decoder has to notice this from the size
                 // of the buffer.
                 int code = QV_StringType, len = 0x7FFFFFF0;
                 out.route(code);
                 out.route(len);
             });
         },
         "Cannot route QV_GroupType name\n"},
        {"a stanza cut short", 0,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 putName(out, "small");
                 // The form breaks off after the id of its first attribute, with neither a value
                 // nor an end. The name before it is whole, so the message can say which stanza it
                 // was.
                 int code = QV_ClassType, spec = QV_VarStanzaFormLabel;
                 out.route(code);
                 out.route(spec);
             });
         },
         "Cannot route QV_ClassType stanza small\n"},
        {"more own entries than entries", 0,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_ClassType);
                 f.label = "small";
                 // Three own entries are announced and one is packed. The entry itself is in
                 // order, so the count is the only thing wrong.
                 f.own = 3;
                 f.entry("a", "1", 0, 1);
                 putName(out, "small");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route QV_ClassType stanza small\n"},
        {"a file beyond the form's table", 0,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_ClassType);
                 f.label = "small";
                 f.own = 1;
                 f.entry("a", "1", 5, 1);
                 putName(out, "small");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route QV_ClassType stanza small\n"},
        {"a packed value longer than the entries", 0,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_ClassType);
                 f.label = "small";
                 f.own = 1;
                 f.entry("a", "1", 0, 1, 1 << 20);
                 putName(out, "small");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route QV_ClassType stanza small\n"},
        {"a name that is not the stanza's", 5,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_ClusterType);
                 f.type = STANZA_CLUSTER;
                 f.label = "east";
                 // The name of the pair says "west" and the label in the form "east". The message
                 // uses the name from the pair, which was read first.
                 putName(out, "west");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route QV_ClusterType stanza west\n"},
        {"a class form in the user buffer", 1,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 // The stanza type is left at class as well, so this is a sound class form that is
                 // merely in the wrong buffer.
                 OddForm f(QV_ClassType);
                 f.label = "alice";
                 putName(out, "alice");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route QV_UserType stanza alice\n"},
        {"a carried machine with more entries than the form holds", 4,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_MachineGroupType);
                 f.type = STANZA_MACHINE_GROUP;
                 f.label = "aframe";
                 // 1048576 entries are announced for rd1 and none is packed, so the count has to
                 // be held against what the form contains.
                 f.carry(STANZA_MACHINE, "rd1", 1 << 20);
                 putName(out, "aframe");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route machine_group aframe\n"},
        {"a machine group that carries a class", 4,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_MachineGroupType);
                 f.type = STANZA_MACHINE_GROUP;
                 f.label = "aframe";
                 // The count is 0, so nothing is missing from the carried stanza and the refusal
                 // is due to its type. The two cases after this one are built the same way.
                 f.carry(STANZA_CLASS, "small", 0);
                 putName(out, "aframe");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route machine_group aframe\n"},
        {"a cluster that carries a machine", 5,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_ClusterType);
                 f.type = STANZA_CLUSTER;
                 f.label = "east";
                 f.carry(STANZA_MACHINE, "rd1", 0);
                 putName(out, "east");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route QV_ClusterType stanza east\n"},
        {"a class that carries a stanza", 0,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 OddForm f(QV_ClassType);
                 f.label = "small";
                 f.carry(STANZA_REGION, "north", 0);
                 putName(out, "small");
                 putForm(out, f);
                 putEnd(out);
             });
         },
         "Cannot route QV_ClassType stanza small\n"},
        {"a multicluster of no cluster", 3,
         [&] {
             return handMade(shm, [](QvStream& out) {
                 // A real QvMCluster is sent here, not an OddForm, because the object is well
                 // formed. It is refused because none of the clusters in buffer 5 is called
                 // "south".
                 QvMCluster m("south");
                 Element* p = &m;
                 putName(out, "south");
                 out.route(p);
                 putEnd(out);
             });
         },
         "Cannot route QV_MClusterType stanza south\n"},
    };
    const std::string before = dumpModel();
    const int count = QvConfig::global_config_count.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a full set of good buffers and spoils one, so a refusal comes from
        // that one and shows that the other five are not used without it.
        Datums b;
        ASSERT_EQ(encode(b.list, QvConfigBuffers::ShmBufferCount), 0);
        std::free(b.list[c.index].dptr);
        b.list[c.index] = c.make();
        LogCapture log(D_ALWAYS);
        string err;
        EXPECT_EQ(QvConfigBuffers::decodeShmBuffers(b.list, err), nullptr);
        EXPECT_FALSE(err.empty());
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }

    // Through a segment: the read fails, the model and its count stay.
    shmtest::ShmSandbox sandbox;
    // This is a copy of the reader's master data, so the flag and the key set here do not reach
    // the installed configuration.
    MasterConfigData master = QvConfigReader::masterConfig();
    master._flags |= MasterConfigData::SHM_KEY_IS_CONFIGURED;
    master.configured_shmkey = sandbox.key(1);
    {
        Datums b;
        ASSERT_EQ(encode(b.list, QvConfigBuffers::ShmBufferCount), 0);
        std::free(b.list[4].dptr);
        // The buffer of the machine groups has its route word but no end marker. The classes,
        // users, groups and multiclusters before it can be decoded, so the read fails midway and
        // would show if anything had been installed by then.
        b.list[4] = handMade(shm, [](QvStream&) {});
        QvConfigStats stats(QvConfigStats::FILE_STATS);
        QvShmConfig w(master.configured_shmkey, QvShmConfig::SHM_WRITE);
        ASSERT_EQ(w.lock(), 0);
        ASSERT_EQ(w.attachShm(), 0);
        ASSERT_EQ(w.updateConfigSourceData(&stats, b.list), 0);
        for (int i = 0; i < QvConfigBuffers::ShmBufferCount; ++i)
            ASSERT_EQ(w.writeBuffer(b.list[i], QvConfigBuffers::shmType(i)), 0);
        ASSERT_EQ(w.setShmMode(0744), 0);
    }
    QvShmConfig* seg = QvConfigReader::getShm(master);
    ASSERT_NE(seg, nullptr);
    LogCapture log(D_ALWAYS);
    // The result is 0, against 1 for a read that worked. The dump and the count below were both
    // taken before the loop, so they also cover the cases that ran there.
    EXPECT_EQ(QvConfigReader::readFromShm(cfg, *seg, master), 0);
    QvConfigReader::releaseShm(seg);
    EXPECT_NE(log.text().find("Cannot route machine_group name\n"), std::string::npos) << log.text();
    EXPECT_EQ(QvConfig::global_config_count.load(), count);
    EXPECT_EQ(dumpModel(), before);
}

// The raw set: its global strings must say what the cluster buffer says
// (here the expandable ones are missing).
TEST_F(ConfigBuffers, RawGlobalStringsAreCheckedAgainstTheClusterBuffer) {
    Datums b;
    ASSERT_EQ(encode(b.list, QvConfigBuffers::RawBufferCount), 0);
    string err;
    std::free(b.list[7].dptr);
    // The route word is right and the container is well formed but empty, so decoding as such
    // works and the failure can only come from comparing it with the keywords of the cluster
    // buffer.
    b.list[7] = handMade(QvConfigBuffers::routeWord(QvConfigBuffers::RawCfgCmd), [](QvStream& out) {
        ConfigStringContainer c;
        Element* p = &c;
        out.route(p);
    });
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(QvConfigBuffers::decodeRawBuffers(b.list, err), nullptr);
    EXPECT_NE(log.text().find("Cannot route ConfigStringContainer.\n"), std::string::npos) << log.text();
}

}  // namespace
