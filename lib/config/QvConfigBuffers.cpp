#include "config/QvConfigBuffers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "config/ConfigStringContainer.h"
#include "config/QvMCluster.h"
#include "sdo/AttributeTable.h"
#include "sdo/ContextRef.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

constexpr const char* LOCAL_CLUSTER = "qv_cluster";

// The routed form of one stanza: what the parser made of it. The form of a
// machine group also carries machine stanzas, and the local cluster's form
// the stanzas of the types without a buffer of their own (regions,
// adapters) and the global keywords. The entries hold the stanza's own
// first (own_count of them), then those of each carried stanza in turn
// (sub_counts). Files are named once, in a table of the form, and the
// entries and carried stanzas give their file's place in it.
//
// The entries travel packed in one byte string, each as big-endian 32-bit
// fields: key length, key, value length, value (as written), file (its
// place in the table), line. One string decodes in one piece, where lists
// of strings would cost an element each. A carrier stands for no stanza of its own: it exists only
// to carry others (machines of no group when there is no "default" machine
// group; the keywords when there is no cluster stanza).
class ConfigStanzaForm : public Context {
public:
    enum { FORM_CARRIER = 1 };

    explicit ConfigStanzaForm(QV_Type wire_type) : wire_type_(wire_type) {}
    QV_Type sub_type() const override { return wire_type_; }
    const char* type_name() const override { return "ConfigStanzaForm"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int _stanza_type = STANZA_UNKNOWN;
    String _label;
    String _file;
    int _line = 0;
    int _flags = 0;
    int _order = -1;  // place among the type's stanzas; -1 for "default"
    int _own_count = 0;
    String _entries;  // packed, see above
    std::string packing;  // the entries while the form is filled

    // The packed entries into _entries, before the form is routed.
    void seal() {
        _entries = string(packing.data(), static_cast<int>(packing.size()));
        packing.clear();
    }
    Vector<int> _sub_types, _sub_files, _sub_lines, _sub_orders, _sub_counts;
    Vector<String> _sub_labels;
    Vector<String> _file_table;
    ContextRef<ConfigStringContainer> _plain_globals, _expandable_globals;

private:
    QV_Type wire_type_;
};

const AttributeTable& ConfigStanzaForm::table() {
    static const AttributeTable t = AttributeTable::of<ConfigStanzaForm, Context>(
        attr<&ConfigStanzaForm::_stanza_type>(QV_VarStanzaFormType, "type"),
        attr<&ConfigStanzaForm::_label>(QV_VarStanzaFormLabel, "label"),
        attr<&ConfigStanzaForm::_file>(QV_VarStanzaFormFile, "file"),
        attr<&ConfigStanzaForm::_line>(QV_VarStanzaFormLine, "line"),
        attr<&ConfigStanzaForm::_flags>(QV_VarStanzaFormFlags, "flags"),
        attr<&ConfigStanzaForm::_order>(QV_VarStanzaFormOrder, "order"),
        attr<&ConfigStanzaForm::_own_count>(QV_VarStanzaFormOwnCount, "own_count"),
        attr<&ConfigStanzaForm::_entries>(QV_VarStanzaFormEntries, "entries"),
        attr<&ConfigStanzaForm::_sub_types>(QV_VarStanzaFormSubTypes, "sub_types"),
        attr<&ConfigStanzaForm::_sub_labels>(QV_VarStanzaFormSubLabels, "sub_labels"),
        attr<&ConfigStanzaForm::_sub_files>(QV_VarStanzaFormSubFiles, "sub_files"),
        attr<&ConfigStanzaForm::_sub_lines>(QV_VarStanzaFormSubLines, "sub_lines"),
        attr<&ConfigStanzaForm::_sub_orders>(QV_VarStanzaFormSubOrders, "sub_orders"),
        attr<&ConfigStanzaForm::_sub_counts>(QV_VarStanzaFormSubCounts, "sub_counts"),
        attr<&ConfigStanzaForm::_plain_globals>(QV_VarStanzaFormPlainGlobals, "plain_globals"),
        attr<&ConfigStanzaForm::_expandable_globals>(QV_VarStanzaFormExpandableGlobals, "expandable_globals"),
        attr<&ConfigStanzaForm::_file_table>(QV_VarStanzaFormFileTable, "file_table"));
    return t;
}

// The buffers are the configuration's own, whatever transaction the thread
// runs: no transaction's attribute list may thin them out.
class NoTransaction {
public:
    NoTransaction() : self_(Thread::getThread()) {
        if (self_) {
            saved_ = self_->transaction;
            self_->transaction = nullptr;
        }
    }
    ~NoTransaction() {
        if (self_) self_->transaction = saved_;
    }
    NoTransaction(const NoTransaction&) = delete;
    NoTransaction& operator=(const NoTransaction&) = delete;

private:
    Thread* self_;
    TransAction* saved_ = nullptr;
};

string format(const char* fmt, const char* a, const char* b = "") {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return string(buf);
}

// ---- encoding ---------------------------------------------------------------

// The file's place in the form's table (most stanzas of a form share one).
int fileIndex(ConfigStanzaForm& f, const string& file) {
    for (int i = f._file_table.size() - 1; i >= 0; --i)
        if (f._file_table[i] == file) return i;
    return f._file_table.insert(file);
}

void putU32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

void putText(std::string& out, const string& t) {
    putU32(out, static_cast<uint32_t>(t.length()));
    out.append(t.data(), static_cast<size_t>(t.length()));
}

void addEntries(ConfigStanzaForm& f, const ConfigStanza& s) {
    for (const ConfigEntry& e : s.entries()) {
        putText(f.packing, e.key);
        putText(f.packing, e.raw);
        putU32(f.packing, static_cast<uint32_t>(fileIndex(f, e.file)));
        putU32(f.packing, static_cast<uint32_t>(e.line));
    }
}

void setOwn(ConfigStanzaForm& f, const ConfigStanza& s, int order) {
    f._stanza_type = s.type();
    f._label = s.label();
    f._file = s.file();
    f._line = s.line();
    f._order = order;
    addEntries(f, s);
    f._own_count = static_cast<int>(s.entries().size());
}

void setCarrier(ConfigStanzaForm& f, StanzaType t, const char* label) {
    f._stanza_type = t;
    f._label = label;
    f._flags |= ConfigStanzaForm::FORM_CARRIER;
}

void carry(ConfigStanzaForm& f, const ConfigStanza& s, int order) {
    f._sub_types.insert(s.type());
    f._sub_labels.insert(s.label());
    f._sub_files.insert(fileIndex(f, s.file()));
    f._sub_lines.insert(s.line());
    f._sub_orders.insert(order);
    f._sub_counts.insert(static_cast<int>(s.entries().size()));
    addEntries(f, s);
}

ConfigStringContainer* globalStrings(const ConfigTree& tree, bool expandable) {
    auto* c = new ConfigStringContainer();
    const std::vector<ConfigEntry>& all = tree.keywords();
    for (size_t i = 0; i < all.size(); ++i) {
        const ConfigEntry& e = all[i];
        if (e.expandable() != expandable) continue;
        c->names.insert(e.key);
        c->values.insert(e.raw);
        c->files.insert(e.file);
        c->lines.insert(e.line);
        c->kinds.insert(expandable ? 1 : 0);
        c->order.insert(static_cast<int>(i));
    }
    return c;
}

// One buffer being written: the route word, then pairs, then the end marker.
class BufferWriter {
public:
    BufferWriter(unsigned word) : out_(&d_, XDR_ENCODE) {
        out_.routeFlag(word);
        int w = static_cast<int>(word);
        ok_ = out_.route(w) != 0;
    }
    ~BufferWriter() { std::free(d_.dptr); }
    BufferWriter(const BufferWriter&) = delete;
    BufferWriter& operator=(const BufferWriter&) = delete;

    bool name(const string& n) {
        StringElement e(n);
        Element* p = &e;
        return ok_ && out_.route(p);
    }
    bool object(Element* o) { return ok_ && out_.route(o); }
    bool form(ConfigStanzaForm& f) {
        f.seal();
        return object(&f);
    }
    // The end marker and the flush; the bytes go to d.
    bool finish(datum& d) {
        IntegerElement end(-1);
        Element* p = &end;
        out_.route(p);  // not checked: the flush tells
        if (!ok_ || !out_.xdrbuf_flush()) return false;
        d = d_;
        d_ = datum();
        return true;
    }

private:
    datum d_;
    QvStream out_;
    bool ok_;
};

bool labelBefore(const ConfigStanza* a, const ConfigStanza* b) { return std::strcmp(a->label(), b->label()) < 0; }

// The cluster the reader makes local: the first with "local = true", else
// the one labelled "qv_cluster"; null when it would make a new one.
const ConfigStanza* localCluster(const ConfigTree& t) {
    auto clusters = t.stanzas(STANZA_CLUSTER);
    for (const ConfigStanza* s : clusters)
        if (s->getBool("local", false)) return s;
    for (const ConfigStanza* s : clusters)
        if (ConfigStanza::labelMatches(STANZA_CLUSTER, s->label(), LOCAL_CLUSTER)) return s;
    return nullptr;
}

struct Failure {
    const char* what;  // "QvClass" ...
    string name;
    bool key;          // the name failed, not the object
};

// Buffers 0, 1, 2: "default" first, then the type's stanzas in tree order.
bool encodeStanzaType(const ConfigTree& t, StanzaType type, QV_Type wire, unsigned word, const char* what,
                      datum& d, Failure& f) {
    BufferWriter w(word);
    auto put = [&](const ConfigStanza& s, int order) {
        ConfigStanzaForm form(wire);
        setOwn(form, s, order);
        if (!w.name(s.label())) return f = {what, s.label(), true}, false;
        if (!w.form(form)) return f = {what, s.label(), false}, false;
        return true;
    };
    if (const ConfigStanza* dflt = t.defaultStanza(type))
        if (!put(*dflt, -1)) return false;
    auto list = t.stanzas(type);
    for (size_t i = 0; i < list.size(); ++i)
        if (!put(*list[i], static_cast<int>(i))) return false;
    if (!w.finish(d)) return f = {what, string(), false}, false;
    return true;
}

int orderOf(const std::vector<const ConfigStanza*>& list, const ConfigStanza* s) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == s) return static_cast<int>(i);
    return -1;
}

// Buffer 4: the default machine group (a carrier when there is none), then
// every machine group in name order; each carries its machines, the
// default one the machines of no group and the default machine stanza.
bool encodeMachineGroups(const ConfigTree& t, unsigned word, datum& d, Failure& f) {
    const char* what = "QvMachineGroup";
    auto groups = t.stanzas(STANZA_MACHINE_GROUP);
    auto machines = t.stanzas(STANZA_MACHINE);
    // Which group's form carries each machine: the group its machine_group
    // key names (as the reader joins it), else the default group's.
    std::map<const ConfigStanza*, std::vector<const ConfigStanza*>> members;
    std::vector<const ConfigStanza*> ungrouped;
    for (const ConfigStanza* m : machines) {
        const ConfigStanza* g = nullptr;
        if (const ConfigEntry* e = m->lookup("machine_group")) g = t.stanza(STANZA_MACHINE_GROUP, e->value);
        if (g && !g->isDefault())
            members[g].push_back(m);
        else
            ungrouped.push_back(m);
    }
    BufferWriter w(word);
    auto put = [&](ConfigStanzaForm& form) {
        if (!w.name(form._label)) return f = {what, form._label, true}, false;
        if (!w.form(form)) return f = {what, form._label, false}, false;
        return true;
    };
    {
        ConfigStanzaForm form(QV_MachineGroupType);
        if (const ConfigStanza* dflt = t.defaultStanza(STANZA_MACHINE_GROUP))
            setOwn(form, *dflt, -1);
        else
            setCarrier(form, STANZA_MACHINE_GROUP, "default");
        if (const ConfigStanza* dm = t.defaultStanza(STANZA_MACHINE)) carry(form, *dm, -1);
        for (const ConfigStanza* m : ungrouped) carry(form, *m, orderOf(machines, m));
        if (!put(form)) return false;
    }
    std::vector<const ConfigStanza*> named = groups;
    std::stable_sort(named.begin(), named.end(), labelBefore);
    for (const ConfigStanza* g : named) {
        ConfigStanzaForm form(QV_MachineGroupType);
        setOwn(form, *g, orderOf(groups, g));
        for (const ConfigStanza* m : members[g]) carry(form, *m, orderOf(machines, m));
        if (!put(form)) return false;
    }
    if (!w.finish(d)) return f = {what, string(), false}, false;
    return true;
}

// Buffer 5: "default", then the clusters in tree order; the local one (a
// carrier after them when no cluster stanza is local) carries the global
// keywords and every stanza type without a buffer of its own.
bool encodeClusters(const ConfigTree& t, unsigned word, datum& d, Failure& f) {
    const char* what = "QvCluster";
    const ConfigStanza* local = localCluster(t);
    BufferWriter w(word);
    auto loadLocal = [&](ConfigStanzaForm& form) {
        form._plain_globals.reset(globalStrings(t, false));
        form._expandable_globals.reset(globalStrings(t, true));
        for (StanzaType type : {STANZA_REGION, STANZA_ADAPTER}) {
            if (const ConfigStanza* dflt = t.defaultStanza(type)) carry(form, *dflt, -1);
            auto list = t.stanzas(type);
            for (size_t i = 0; i < list.size(); ++i) carry(form, *list[i], static_cast<int>(i));
        }
    };
    auto put = [&](ConfigStanzaForm& form) {
        if (!w.name(form._label)) return f = {what, form._label, true}, false;
        if (!w.form(form)) return f = {what, form._label, false}, false;
        return true;
    };
    if (const ConfigStanza* dflt = t.defaultStanza(STANZA_CLUSTER)) {
        ConfigStanzaForm form(QV_ClusterType);
        setOwn(form, *dflt, -1);
        if (!put(form)) return false;
    }
    auto list = t.stanzas(STANZA_CLUSTER);
    for (size_t i = 0; i < list.size(); ++i) {
        ConfigStanzaForm form(QV_ClusterType);
        setOwn(form, *list[i], static_cast<int>(i));
        if (list[i] == local) loadLocal(form);
        if (!put(form)) return false;
    }
    if (!local) {
        ConfigStanzaForm form(QV_ClusterType);
        setCarrier(form, STANZA_CLUSTER, LOCAL_CLUSTER);
        loadLocal(form);
        if (!put(form)) return false;
    }
    if (!w.finish(d)) return f = {what, string(), false}, false;
    return true;
}

// Buffer 3: the multiclusters given, by name. Each must be one of the
// tree's clusters: the readers refuse a buffer set whose multiclusters
// name no cluster, so such a set is not written at all.
bool encodeMClusters(const ConfigTree& t, const std::vector<QvMCluster*>& mclusters, unsigned word, datum& d,
                     Failure& f) {
    const char* what = "QvMCluster";
    BufferWriter w(word);
    for (QvMCluster* m : mclusters) {
        if (!m) continue;
        string name = m->name();
        const ConfigStanza* c = t.stanza(STANZA_CLUSTER, name);
        if (!c || c->isDefault()) return f = {what, name, false}, false;
        if (!w.name(name)) return f = {what, name, true}, false;
        if (!w.object(m)) return f = {what, name, false}, false;
    }
    if (!w.finish(d)) return f = {what, string(), false}, false;
    return true;
}

void freeFrom(SimpleVector<datum>& v, int from) {
    for (int i = from; i < v.size(); ++i) {
        std::free(v[i].dptr);
        v[i] = datum();
    }
}

// ---- decoding ---------------------------------------------------------------

// A stanza decoded, not yet in a tree.
struct Staged {
    StanzaType type;
    string label, file;
    int line;
    int order;
    std::vector<ConfigEntry> entries;
};

struct Staging {
    std::vector<Staged> stanzas;
    std::vector<ConfigEntry> keywords;
    std::vector<int> keyword_order;
    int globals_seen = 0;  // forms that carried the global keywords
};

bool validType(int t) { return t >= 0 && t < STANZA_TYPE_COUNT; }

// Reads packed entries; every length is checked against what is left.
class Unpacker {
public:
    explicit Unpacker(const String& bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), left_(static_cast<size_t>(bytes.length())) {}
    bool done() const { return left_ == 0; }
    bool u32(uint32_t& v) {
        if (left_ < 4) return false;
        v = (uint32_t(p_[0]) << 24) | (uint32_t(p_[1]) << 16) | (uint32_t(p_[2]) << 8) | uint32_t(p_[3]);
        p_ += 4;
        left_ -= 4;
        return true;
    }
    bool text(string& out) {
        uint32_t n = 0;
        if (!u32(n) || n > left_) return false;
        out.assign(reinterpret_cast<const char*>(p_), static_cast<int>(n));
        p_ += n;
        left_ -= n;
        return true;
    }

private:
    const unsigned char* p_;
    size_t left_;
};

bool unpackEntries(const ConfigStanzaForm& f, std::vector<ConfigEntry>& out) {
    Unpacker u(f._entries);
    const uint32_t nfiles = static_cast<uint32_t>(f._file_table.size());
    while (!u.done()) {
        ConfigEntry e;
        uint32_t file = 0, line = 0;
        if (!u.text(e.key) || !u.text(e.raw) || !u.u32(file) || !u.u32(line) || file >= nfiles || e.key.empty())
            return false;
        e.value = e.raw;
        e.file = f._file_table[static_cast<int>(file)];
        e.line = static_cast<int>(line);
        out.push_back(std::move(e));
    }
    return true;
}

// Checks what a decoded form holds against itself (a server's buffers are
// bad input) and stages its stanzas. expected: the stanza type the buffer
// holds.
bool stageForm(const ConfigStanzaForm& f, StanzaType expected, const string& name, Staging& st, bool may_carry) {
    std::vector<ConfigEntry> entries;
    if (!unpackEntries(f, entries)) return false;
    const long long n = static_cast<long long>(entries.size());
    const int subs = f._sub_types.size();
    if (f._sub_labels.size() != subs || f._sub_files.size() != subs || f._sub_lines.size() != subs ||
        f._sub_orders.size() != subs || f._sub_counts.size() != subs)
        return false;
    if (f._stanza_type != expected || !(f._label == name) || f._label.empty()) return false;
    if (f._own_count < 0 || f._own_count > n) return false;
    const int nfiles = f._file_table.size();
    for (int i = 0; i < subs; ++i)
        if (f._sub_files[i] < 0 || f._sub_files[i] >= nfiles) return false;
    const bool carrier = (f._flags & ConfigStanzaForm::FORM_CARRIER) != 0;
    if (carrier && f._own_count != 0) return false;
    if (!may_carry && (subs != 0 || f._plain_globals || f._expandable_globals)) return false;
    if (f._order < -1 || f._order >= Element::MaxDecodeCount) return false;
    long long at = f._own_count;
    for (int i = 0; i < subs; ++i) {
        if (f._sub_counts[i] < 0 || !validType(f._sub_types[i]) || f._sub_labels[i].empty()) return false;
        if (f._sub_orders[i] < -1 || f._sub_orders[i] >= Element::MaxDecodeCount) return false;
        at += f._sub_counts[i];
        if (at > n) return false;
    }
    if (at != n) return false;
    auto take = [&](int from, int count, std::vector<ConfigEntry>& out) {
        out.reserve(static_cast<size_t>(count));
        for (int i = from; i < from + count; ++i) out.push_back(std::move(entries[static_cast<size_t>(i)]));
    };
    if (!carrier) {
        Staged s{expected, f._label, f._file, f._line, f._label == "default" ? -1 : f._order, {}};
        take(0, f._own_count, s.entries);
        st.stanzas.push_back(std::move(s));
    }
    int from = f._own_count;
    for (int i = 0; i < subs; ++i) {
        const StanzaType t = static_cast<StanzaType>(f._sub_types[i]);
        Staged s{t, f._sub_labels[i], f._file_table[f._sub_files[i]], f._sub_lines[i],
                 f._sub_labels[i] == "default" ? -1 : f._sub_orders[i], {}};
        take(from, f._sub_counts[i], s.entries);
        from += f._sub_counts[i];
        st.stanzas.push_back(std::move(s));
    }
    for (const ConfigStringContainer* c : {f._plain_globals.get(), f._expandable_globals.get()}) {
        if (!c) continue;
        if (!c->consistent()) return false;
        for (int i = 0; i < c->names.size(); ++i) {
            if (c->names[i].empty()) return false;
            st.keywords.emplace_back(c->names[i], c->values[i], c->files[i], c->lines[i]);
            st.keyword_order.push_back(c->order[i]);
        }
    }
    if (f._plain_globals || f._expandable_globals) ++st.globals_seen;
    return true;
}

// One buffer's stream: the route word checked, the decoder's own word on
// the stream.
class BufferReader {
public:
    BufferReader(const datum& d, unsigned expected, unsigned decoder_word) : d_(d), in_(&d_, XDR_DECODE) {
        in_.routeFlag(decoder_word);
        // Nothing in a buffer is longer than the buffer.
        if (d.dsize > 0) in_.setMaxDecodeLength(static_cast<unsigned>(d.dsize));
        int w = 0;
        word_ok_ = d.dptr != nullptr && d.dsize > 0 && in_.route(w) && static_cast<unsigned>(w) == expected;
    }
    bool wordOk() const { return word_ok_; }
    QvStream& stream() { return in_; }

    // The next name: 1, 0 at the end marker, -1 when it does not decode.
    int next(string& name) {
        Element* e = nullptr;
        if (!Element::route_decode(in_, e)) return -1;
        if (e->type() != QV_StringType) {
            Element::discard(e);
            return 0;
        }
        String text;
        e->to_string(text);
        name = text;
        Element::discard(e);
        return 1;
    }
    bool object(Element* o) { return in_.route(o) != 0; }

private:
    datum d_;  // the caller's bytes, not owned
    QvStream in_;
    bool word_ok_;
};

constexpr unsigned kShmWord = 0xDA000000u | QvConfigBuffers::ShmCmd;
constexpr unsigned kRawWord = 0xDA000000u | QvConfigBuffers::RawCfgCmd;

bool wrongWord(const char* buffer, string& err) {
    dprintfx(D_ALWAYS, "The %s buffer does not carry the route word of a configuration buffer.\n", buffer);
    err = format("The %s buffer does not carry the route word of a configuration buffer.", buffer);
    return false;
}

// readFromRawBuffer: class, user, group and cluster stanzas.
bool readStanzas(const datum& d, unsigned set_word, QV_Type wire, StanzaType type, Staging& st, string& err) {
    const char* tname = type_to_string(wire);
    BufferReader r(d, set_word, kRawWord);
    if (!r.wordOk()) return wrongWord(tname, err);
    for (;;) {
        string name;
        const int rc = r.next(name);
        if (rc == 0) return true;
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Cannot route %s name\n", tname);
            err = format("Cannot route %s name", tname);
            return false;
        }
        ConfigStanzaForm form(wire);
        bool ok = r.object(&form);
        // A cluster carries only the types that have no buffer of their own.
        for (int i = 0; ok && i < form._sub_types.size(); ++i)
            ok = form._sub_types[i] == STANZA_REGION || form._sub_types[i] == STANZA_ADAPTER;
        if (!ok || !stageForm(form, type, name, st, type == STANZA_CLUSTER)) {
            dprintfx(D_ALWAYS, "Cannot route %s stanza %s\n", tname, name.c_str());
            err = format("Cannot route %s stanza %s", tname, name.c_str());
            return false;
        }
    }
}

// readMachineGroupFromRawBuffer.
bool readMachineGroups(const datum& d, unsigned set_word, Staging& st, string& err) {
    BufferReader r(d, set_word, kShmWord);
    if (!r.wordOk()) return wrongWord("machine_group", err);
    for (;;) {
        string name;
        const int rc = r.next(name);
        if (rc == 0) return true;
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Cannot route machine_group name\n");
            err = "Cannot route machine_group name";
            return false;
        }
        ConfigStanzaForm form(QV_MachineGroupType);
        bool ok = r.object(&form);
        // A group carries machines only; the default one also the default machine.
        for (int i = 0; ok && i < form._sub_types.size(); ++i) ok = form._sub_types[i] == STANZA_MACHINE;
        if (!ok || !stageForm(form, STANZA_MACHINE_GROUP, name, st, true) || form._plain_globals ||
            form._expandable_globals) {
            dprintfx(D_ALWAYS, "Cannot route machine_group %s\n", name.c_str());
            err = format("Cannot route machine_group %s", name.c_str());
            return false;
        }
    }
}

// readMClusterFromRawBuffer. The reader makes the multiclusters again from
// the cluster stanzas (their flags are cluster keys), so the records are
// decoded and checked against the cluster stanzas, and not kept.
bool readMClusters(const datum& d, unsigned set_word, std::vector<string>& names, string& err) {
    BufferReader r(d, set_word, kShmWord);
    if (!r.wordOk()) return wrongWord("QV_MClusterType", err);
    for (;;) {
        string name;
        const int rc = r.next(name);
        if (rc == 0) return true;
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Cannot route cluster name\n");
            err = "Cannot route cluster name";
            return false;
        }
        auto* m = new QvMCluster(name.c_str());
        m->get_ref(__PRETTY_FUNCTION__);
        const bool ok = r.object(m) && !name.empty() && name == m->name();
        m->rel_ref(__PRETTY_FUNCTION__);
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot route QV_MClusterType stanza %s\n", name.c_str());
            err = format("Cannot route QV_MClusterType stanza %s", name.c_str());
            return false;
        }
        names.push_back(name);
    }
}

// readConfigStringFromRawBuffer: one container, no name loop.
bool readStrings(const datum& d, unsigned set_word, Staging& st, string& err) {
    dprintfx(D_MACHINE, "Read ConfigStringContainer.\n");
    BufferReader r(d, set_word, kShmWord);
    if (!r.wordOk()) return wrongWord("ConfigStringContainer", err);
    auto* c = new ConfigStringContainer();
    c->get_ref(__PRETTY_FUNCTION__);
    bool ok = r.object(c) && c->consistent();
    for (int i = 0; ok && i < c->names.size(); ++i) {
        ok = !c->names[i].empty();
        if (ok) {
            st.keywords.emplace_back(c->names[i], c->values[i], c->files[i], c->lines[i]);
            st.keyword_order.push_back(c->order[i]);
        }
    }
    c->rel_ref(__PRETTY_FUNCTION__);
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot route ConfigStringContainer.\n");
        err = "Cannot route ConfigStringContainer.";
    }
    return ok;
}

// The staged stanzas and keywords as a tree: each type's "default" first,
// then its stanzas and the keywords in their recorded order.
std::shared_ptr<ConfigTree> install(Staging& st) {
    auto tree = std::make_shared<ConfigTree>();
    std::vector<size_t> idx(st.keywords.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return st.keyword_order[a] < st.keyword_order[b]; });
    for (size_t i : idx) tree->setKeyword(st.keywords[i]);
    std::stable_sort(st.stanzas.begin(), st.stanzas.end(), [](const Staged& a, const Staged& b) {
        return a.type != b.type ? a.type < b.type : a.order < b.order;
    });
    for (Staged& s : st.stanzas) {
        ConfigStanza& to = tree->addStanza(s.type, s.label, s.file, s.line);
        std::vector<ConfigEntry>& into = to.mutableEntries();
        for (ConfigEntry& e : s.entries) {
            // A key given twice (only a broken writer does that) keeps its place.
            if (to.find(e.key))
                to.set(e);
            else
                into.push_back(std::move(e));
        }
    }
    tree->linkDefaults();
    return tree;
}

bool checkMClusters(const std::vector<string>& names, const Staging& st, string& err) {
    for (const string& n : names) {
        bool found = false;
        for (const Staged& s : st.stanzas)
            if (s.type == STANZA_CLUSTER && ConfigStanza::labelMatches(STANZA_CLUSTER, s.label, n)) found = true;
        if (!found) {
            dprintfx(D_ALWAYS, "Cannot route QV_MClusterType stanza %s\n", n.c_str());
            err = format("The multicluster %s names no cluster stanza.", n.c_str());
            return false;
        }
    }
    return true;
}

bool decodeSix(const SimpleVector<datum>& in, unsigned word, Staging& st, string& err) {
    NoTransaction scope;
    if (in.size() < QvConfigBuffers::ShmBufferCount) {
        dprintfx(D_ALWAYS, "%d configuration buffers given, %d needed.\n", in.size(),
                 static_cast<int>(QvConfigBuffers::ShmBufferCount));
        err = "Too few configuration buffers.";
        return false;
    }
    std::vector<string> mclusters;
    if (!readStanzas(in[5], word, QV_ClusterType, STANZA_CLUSTER, st, err)) return false;
    if (!readMachineGroups(in[4], word, st, err)) return false;
    if (!readMClusters(in[3], word, mclusters, err)) return false;
    if (!readStanzas(in[0], word, QV_ClassType, STANZA_CLASS, st, err)) return false;
    if (!readStanzas(in[1], word, QV_UserType, STANZA_USER, st, err)) return false;
    if (!readStanzas(in[2], word, QV_GroupType, STANZA_GROUP, st, err)) return false;
    if (st.globals_seen != 1) {
        dprintfx(D_ALWAYS, "The cluster buffer carries the global keywords %d times.\n", st.globals_seen);
        err = "The cluster buffer does not carry the global keywords once.";
        return false;
    }
    if (!checkMClusters(mclusters, st, err)) return false;
    return true;
}

}  // namespace

unsigned QvConfigBuffers::routeWord(int command) { return 0xDA000000u | (static_cast<unsigned>(command) & 0xFFFFFFu); }

QV_Type QvConfigBuffers::shmType(int index) {
    static const QV_Type types[ShmBufferCount] = {QV_ClassType,    QV_UserType,         QV_GroupType,
                                                  QV_MClusterType, QV_MachineGroupType, QV_ClusterType};
    return index >= 0 && index < ShmBufferCount ? types[index] : QV_MaxType;
}

int QvConfigBuffers::prepareShmBuffers(const ConfigTree& tree, const std::vector<QvMCluster*>& mclusters, int command,
                                       SimpleVector<datum>& out, string& err, const char* program) {
    NoTransaction scope;
    const unsigned word = routeWord(command);
    freeFrom(out, 0);
    if (out.size() < ShmBufferCount && out.resize(ShmBufferCount) < 0) {
        err = format("%s: Cannot hold %s configuration buffers.\n", program ? program : "", "6");
        return -1;
    }
    SimpleVector<datum> made(ShmBufferCount, 0);
    made.resize(ShmBufferCount);
    Failure f{"", string(), false};
    bool ok = encodeStanzaType(tree, STANZA_CLASS, QV_ClassType, word, "QvClass", made[0], f) &&
              encodeStanzaType(tree, STANZA_USER, QV_UserType, word, "QvUser", made[1], f) &&
              encodeStanzaType(tree, STANZA_GROUP, QV_GroupType, word, "QvGroup", made[2], f) &&
              encodeMClusters(tree, mclusters, word, made[3], f) && encodeMachineGroups(tree, word, made[4], f) &&
              encodeClusters(tree, word, made[5], f);
    if (!ok) {
        freeFrom(made, 0);
        string fmt("%s: Error routing ");
        fmt += f.what;
        fmt += f.key ? " key, %s, into buffer.\n" : " object, %s, into buffer.\n";
        err = format(fmt.c_str(), program ? program : "", f.name.c_str());
        return -1;
    }
    for (int i = 0; i < ShmBufferCount; ++i) out[i] = made[i];
    made.clear();
    return 0;
}

int QvConfigBuffers::prepareRawConfigBuffers(const ConfigTree& tree, const std::vector<QvMCluster*>& mclusters,
                                             SimpleVector<datum>& out, string& err, const char* program) {
    freeFrom(out, 0);
    if (out.size() < RawBufferCount && out.resize(RawBufferCount) < 0) {
        err = format("%s: Cannot hold %s configuration buffers.\n", program ? program : "", "8");
        return -1;
    }
    if (prepareShmBuffers(tree, mclusters, RawCfgCmd, out, err, program) != 0) return -1;
    NoTransaction scope;
    const char* names[2] = {"globalNonExpandableConfigStrings", "globalExpandableConfigStrings"};
    for (int k = 0; k < 2; ++k) {
        ContextRef<ConfigStringContainer> c(globalStrings(tree, k == 1));
        BufferWriter w(routeWord(RawCfgCmd));
        if (!w.object(c.get()) || !w.finish(out[6 + k])) {
            freeFrom(out, 0);
            err = format("%s: Error routing %s into buffer.\n", program ? program : "", names[k]);
            return -1;
        }
    }
    return 0;
}

std::shared_ptr<ConfigTree> QvConfigBuffers::decodeShmBuffers(const SimpleVector<datum>& in, string& err) {
    Staging st;
    if (!decodeSix(in, routeWord(ShmCmd), st, err)) return nullptr;
    return install(st);
}

std::shared_ptr<ConfigTree> QvConfigBuffers::decodeRawBuffers(const SimpleVector<datum>& in, string& err) {
    Staging st;
    if (in.size() < RawBufferCount) {
        dprintfx(D_ALWAYS, "%d raw configuration buffers given, %d needed.\n", in.size(),
                 static_cast<int>(RawBufferCount));
        err = "Too few raw configuration buffers.";
        return nullptr;
    }
    if (!decodeSix(in, routeWord(RawCfgCmd), st, err)) return nullptr;
    // Buffers 6 and 7 hold the keywords the cluster form carried; they
    // must say the same.
    Staging strings;
    {
        NoTransaction scope;
        if (!readStrings(in[6], routeWord(RawCfgCmd), strings, err)) return nullptr;
        if (!readStrings(in[7], routeWord(RawCfgCmd), strings, err)) return nullptr;
    }
    std::map<int, const ConfigEntry*> by_order;
    for (size_t j = 0; j < st.keywords.size(); ++j) by_order[st.keyword_order[j]] = &st.keywords[j];
    bool same = strings.keywords.size() == st.keywords.size() && by_order.size() == st.keywords.size();
    for (size_t i = 0; same && i < strings.keywords.size(); ++i) {
        auto it = by_order.find(strings.keyword_order[i]);
        const ConfigEntry& a = strings.keywords[i];
        same = it != by_order.end() && a.key == it->second->key && a.raw == it->second->raw &&
               a.file == it->second->file && a.line == it->second->line;
    }
    if (!same) {
        dprintfx(D_ALWAYS, "Cannot route ConfigStringContainer.\n");
        err = "The global strings do not match the keywords of the cluster buffer.";
        return nullptr;
    }
    return install(st);
}
