#pragma once
// Stand-ins for the item classes of context lists: a machine that the process
// can look up by name (locate) or make (allocate), a node that can be neither,
// and an object that holds a list of nodes as an attribute. Each item counts
// its live objects and watches its routing read lock, so tests see what a
// list destroys and whether the lock was held while the item was written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sdo/AttributeTable.h"
#include "sdo/Context.h"
#include "sdo/ContextList.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/String.h"

namespace listitem {

constexpr QV_Specification Name = static_cast<QV_Specification>(QV_VarNodeORIGIN + 1);
constexpr QV_Specification Value = static_cast<QV_Specification>(QV_VarNodeORIGIN + 2);
constexpr QV_Specification Nodes = static_cast<QV_Specification>(QV_VarJobORIGIN + 1);
constexpr QV_Specification Label = static_cast<QV_Specification>(QV_VarJobORIGIN + 2);

}  // namespace listitem

// What both items share: a name (the key), a value, the routing flag and
// the read-lock watch.
template <class Self>
class ListItemBase : public Context {
public:
    ListItemBase() { ++alive(); }
    ListItemBase(const char* n, int v) : name(n), value(v) { ++alive(); }
    ~ListItemBase() override { --alive(); }

    static const AttributeTable& table() {
        static const AttributeTable t = AttributeTable::of<ListItemBase, Context>(
            attr<&ListItemBase::name>(listitem::Name, "name"), attr<&ListItemBase::value>(listitem::Value, "value"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }

    int encode(QvStream& s) override {
        noteRouted();
        return Context::encode(s);
    }
    int routeFastPath(QvStream& s) override {
        if (s.direction() == XDR_ENCODE) noteRouted();
        return s.route(name) && s.route(value);
    }

    void contextReadLock(QvStream*) override { ++locks; }
    void contextUnLock(QvStream*) override { --locks; }

    Element* key() { return Element::allocate_string(name); }
    int matches(Element* key) {
        ++matchCalls();
        String text;
        return key != nullptr && key->sub_type() == QV_StringType && key->to_string(text) == name;
    }
    // Calls of matches() over all items, so tests see how a list searches.
    static long& matchCalls() {
        static long n = 0;
        return n;
    }
    int enableRoute() { return routable; }

    static int& alive() {
        static int n = 0;
        return n;
    }

    String name;
    int value = 0;
    int routable = 1;
    int locks = 0;           // read locks held now
    int routedUnlocked = 0;  // times written without the read lock
    int routed = 0;

private:
    void noteRouted() {
        ++routed;
        if (locks <= 0) ++routedUnlocked;
    }
};

class ListNode : public ListItemBase<ListNode> {
public:
    using ListItemBase::ListItemBase;
    QV_Type sub_type() const override { return QV_NodeType; }
};

class ListMachine : public ListItemBase<ListMachine> {
public:
    using ListItemBase::ListItemBase;
    QV_Type sub_type() const override { return QV_MachineType; }

    // The known machine of that name, with a reference for the caller.
    static ListMachine* locate(Element& key) {
        ListMachine* m = known(key);
        if (m != nullptr) m->get_ref("ListMachine::locate");
        return m;
    }
    // A new machine for the key (while allocating() is on); the process does
    // not know it.
    static ListMachine* allocate(Element& key) {
        if (!allocating()) return nullptr;
        ++allocations();
        String text;
        return new ListMachine(key.to_string(text), 0);
    }
    static bool& allocating() {
        static bool on = false;
        return on;
    }
    static int& allocations() {
        static int n = 0;
        return n;
    }

    // Makes a machine known to the process; the table holds one reference.
    static ListMachine* add(const char* name, int value = 0) {
        ListMachine* m = new ListMachine(name, value);
        m->get_ref("ListMachine::add");
        registry()[name] = m;
        return m;
    }
    static void forgetAll() {
        for (auto& [name, m] : registry()) m->rel_ref("ListMachine::forgetAll");
        registry().clear();
    }

private:
    static std::map<std::string, ListMachine*>& registry() {
        static std::map<std::string, ListMachine*> r;
        return r;
    }
    static ListMachine* known(Element& key) {
        String text;
        auto it = registry().find(key.to_string(text).data());
        return it == registry().end() ? nullptr : it->second;
    }
};

// How a model class declares a list attribute: the list is a member, named
// in the attribute table, decoded in place; its fast path is the holder's.
class ListHolder : public Context {
public:
    QV_Type sub_type() const override { return QV_JobType; }
    static const AttributeTable& table() {
        static const AttributeTable t = AttributeTable::of<ListHolder, Context>(
            attr<&ListHolder::nodes>(listitem::Nodes, "nodes"), attr<&ListHolder::label>(listitem::Label, "label"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override { return nodes.routeFastPath(s) && s.route(label); }

    ContextList<ListNode> nodes;
    String label;
};

// Every test binary that includes this can make the stand-ins by type.
inline const bool list_standins_installed = [] {
    TypeRegistry::install<ListNode>(QV_NodeType);
    TypeRegistry::install<ListMachine>(QV_MachineType);
    TypeRegistry::install<ListHolder>(QV_JobType);
    return true;
}();

// Wire bytes as tests write them down.
namespace listwire {

using Bytes = std::vector<unsigned char>;

struct Wire {
    Bytes b;
    Wire& i(int v) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(u >> shift));
        return *this;
    }
    // An XDR string: length, bytes, padding to four.
    Wire& str(const char* t) {
        int n = static_cast<int>(std::strlen(t));
        i(n);
        b.insert(b.end(), t, t + n);
        while (b.size() % 4 != 0) b.push_back(0);
        return *this;
    }
    Wire& intElem(int v) { return i(QV_IntegerType).i(v); }
    Wire& strElem(const char* t) { return i(QV_StringType).str(t); }
    Wire& end() { return strElem(ENDOFCONTEXTLIST); }
    Wire& bytes(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    Wire& bytes(const Wire& more) { return bytes(more.b); }
};

// One record in a memory stream: what fn writes, without the fragment
// marks. *ok receives fn's result.
inline Bytes encoded(const std::function<int(QvStream&)>& fn, int* ok = nullptr,
                     const std::function<void(QvStream&)>& setup = nullptr) {
    datum d;
    int r;
    {
        QvStream out(&d, XDR_ENCODE);
        if (setup) setup(out);
        r = fn(out);
        out.xdrbuf_flush();
    }
    if (ok != nullptr) *ok = r;
    Bytes all(reinterpret_cast<unsigned char*>(d.dptr), reinterpret_cast<unsigned char*>(d.dptr) + d.dsize);
    std::free(d.dptr);
    Bytes payload;
    for (size_t at = 0; at + 4 <= all.size();) {
        const size_t n = ((size_t(all[at]) & 0x7f) << 24) | (size_t(all[at + 1]) << 16) | (size_t(all[at + 2]) << 8) |
                         size_t(all[at + 3]);
        at += 4;
        const size_t take = n < all.size() - at ? n : all.size() - at;
        payload.insert(payload.end(), all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + take));
        at += take;
    }
    return payload;
}

// A decoding memory stream over one record holding the payload.
class Incoming {
public:
    explicit Incoming(const Bytes& payload) {
        Wire w;
        w.i(static_cast<int>(0x80000000u | static_cast<uint32_t>(payload.size()))).bytes(payload);
        d_.dsize = static_cast<int>(w.b.size());
        d_.dptr = static_cast<char*>(std::malloc(w.b.size() + 1));
        std::memcpy(d_.dptr, w.b.data(), w.b.size());
        stream_ = new QvStream(&d_, XDR_DECODE);
    }
    ~Incoming() {
        delete stream_;
        std::free(d_.dptr);
    }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    QvStream& s() { return *stream_; }

private:
    datum d_;
    QvStream* stream_;
};

// The peer's protocol version on this thread while in scope (-1: none known).
class PeerVersion {
public:
    explicit PeerVersion(int v) { Thread::init_origin_thread()->peerVersion = v; }
    ~PeerVersion() { Thread::init_origin_thread()->peerVersion = -1; }
    PeerVersion(const PeerVersion&) = delete;
    PeerVersion& operator=(const PeerVersion&) = delete;
};

// A node as the tagged form writes it: its type, its attributes, the end.
inline Wire taggedNode(const char* name, int value) {
    Wire w;
    w.i(QV_NodeType).i(listitem::Name).strElem(name).i(listitem::Value).intElem(value).i(0);
    return w;
}
// A node item of the untagged forms: key, type, fast path.
inline Wire fastNode(const char* name, int value, QV_Type type = QV_NodeType) {
    Wire w;
    w.strElem(name).i(type).str(name).i(value);
    return w;
}

}  // namespace listwire
