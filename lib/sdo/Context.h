#pragma once
// A data object: an Element whose attributes are addressed by QV_Specification
// numbers, shared between threads by reference counting.
//
// Wire form (tagged): the class's type code (sub_type()), then entries
// [XDR int attribute number][element] ..., then XDR int 0.
//
// Each class declares one table of its attributes (AttributeTable.h); fetch,
// insert, encode and decode walk it. Encode and decode take an entry only when
// the peer's protocol version, the stream's route word, the entry's own
// condition (encoding only) and the running transaction allow it; decoding
// reads an entry that is not allowed (or not known) and throws it away, so
// newer peers can add attributes. Embedded objects (lists) are the exception:
// they are always decoded in place.
#include <atomic>

#include "sdo/Element.h"
#include "sdo/QvSpecification.h"
#include "thread/Semaphore.h"
#include "util/RefCount.h"

class AttributeTable;
class NameRef;
class TransAction;

class Context : public Element, public RefCount {
public:
    // The protocol version assumed when the thread knows no peer.
    static constexpr int CurrentVersion = 238;

    Context();
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    QV_Type type() const override { return QV_ContextType; }
    QV_Type sub_type() const override { return QV_ContextType; }
    const char* type_name() const override { return "Context"; }

    // The element as a data object, or null: told by its type, without a
    // dynamic_cast (every data object's type() is QV_ContextType).
    static Context* of(Element* e) {
        return e != nullptr && e->type() == QV_ContextType ? static_cast<Context*>(e) : nullptr;
    }

    // A data object is not destroyed through deallocate: it lives by its
    // reference count or by the list that owns it.
    void deallocate() override {}
    void clear() override {}

    // Entries then the closing 0 (encoding); entries up to the 0 (decoding).
    int route_payload(QvStream& s) override;

    // The class's attributes (AttributeTable.h); the base has none. Each
    // class with attributes gives both: its own table() and the override.
    static const AttributeTable& table();
    virtual const AttributeTable& attributeTable() const;

    // Writes every allowed entry of the table: a plain member straight from
    // the object (Attribute::put, the same bytes), any other entry through
    // route_variable. The transaction's enableRoute is asked about data
    // objects; a plain value always goes.
    virtual int encode(QvStream& s);
    // Reads the element of one entry whose number was just read and stores it
    // through insert. Embedded data objects are decoded in place. A plain
    // member whose element on the wire is of the member's own kind is read
    // straight into it (Attribute::take), without an element or insert.
    virtual int decode(QV_Specification spec, QvStream& s);
    // A new element with the attribute's value (a data object attribute gives
    // the object itself); release it with deallocate. Null when the attribute
    // has no value; an unknown number is reported (2539-591) and gives null.
    virtual Element* fetch(QV_Specification spec);
    // The attribute of that name (the table's names); null when none.
    virtual Element* fetch(const char* name);
    // Stores the element's value and releases the element (deallocate);
    // nonzero on success, 0 for an element of the wrong type. An unknown
    // number is reported (2539-592), the element released, and 1 returned.
    virtual int insert(QV_Specification spec, Element* e);
    // The store itself: the element is not released. 0 for unknown numbers.
    virtual int do_insert(QV_Specification spec, Element* e);

    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    // The untagged form; the base writes and reads nothing.
    virtual int routeFastPath(QvStream&) { return 1; }
    virtual Element* fetch_reference(NameRef*) { return nullptr; }

    // Locks a class takes while it is routed; the base takes none.
    virtual void contextLock(QvStream*) {}
    virtual void contextReadLock(QvStream*) {}
    virtual void contextUnLock(QvStream*) {}

    // One entry: the number, then the element fetch(spec) gives (held under
    // its contextReadLock when it is a data object). Nothing is written when
    // fetch gives null or the running transaction refuses the element.
    // Traced under 0x400 on success; a failure is reported (catalog 33/2)
    // with `where` (the routing operation; this one's when null).
    int route_variable(QvStream& s, QV_Specification spec, const char* where = nullptr);

    // The object lock (value 1) that model classes use as their named lock.
    Semaphore& objectLock() { return object_lock_; }

    // Items of object lists find or make objects by key; the base can't.
    static Context* locate(Element&) { return nullptr; }
    static Context* allocate(Element&) { return nullptr; }
    // A new empty object of the type, from the type registry; null when no
    // class is installed for it.
    static Context* allocate_context(QV_Type type);

    // The peer's protocol version: the current thread's peer-version slot,
    // CurrentVersion when there is no framework thread or the slot is unset.
    static int peerVersion();

    // The running transaction's say on routing, installed by the transaction
    // layer: enableRoute asks whether an element may be written, and
    // allowSpecification whether an attribute number is in its list. Without
    // a hook or a running transaction everything is allowed.
    typedef int (*EnableRouteHook)(TransAction*, Element*);
    typedef int (*AllowSpecificationHook)(TransAction*, QV_Specification);
    static void setTransactionHooks(EnableRouteHook enable, AllowSpecificationHook allow);
    static int transactionEnablesRoute(Element* e);
    static int transactionAllowsSpecification(QV_Specification spec);

private:
    // route_variable with the trace flag known (1 or 0), or -1: asked after
    // a success.
    int routeFetched(QvStream& s, QV_Specification spec, const char* where, int trace);

    Semaphore object_lock_;
};
