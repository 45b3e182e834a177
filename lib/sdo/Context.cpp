/*
 * Writes and reads a data object as numbered entries closed by a 0, walking the attribute table
 * its class supplies. Encoding sends an allowed entry straight through the attribute's put, or
 * fetches an element and routes that. Decoding looks the received number up and ends in take, or
 * in insert and do_insert, which call the setter. Both directions filter entries by peer version
 * and running transaction, looked up once per object. While decoding, that filter hangs on a
 * thread-local pointer, so nested objects must unwind in order.
 */
#include "sdo/Context.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {


std::atomic<Context::EnableRouteHook> g_enableRoute{nullptr};
std::atomic<Context::AllowSpecificationHook> g_allowSpecification{nullptr};

// Falls back to the table's name when the specification's own is empty; with no table entry
// either, the empty string is returned.
const char* nameOf(const Context& c, QV_Specification spec) {
    const char* n = specification_name(spec);
    if (*n == '\0') {
        if (const Attribute* a = c.attributeTable().find(spec))
            return a->name;
    }
    return n;
}

}  // namespace

Context::Context() : object_lock_(1, 0, Semaphore::SEM_DEFAULT) {}

Context::~Context() = default;

const AttributeTable& Context::table() {
    static const AttributeTable empty;
    return empty;
}

const AttributeTable& Context::attributeTable() const { return table(); }

namespace {

// What every entry of one object's encoding or decoding asks: the peer's
// version and the running transaction's list of numbers, looked up once per
// object instead of once per entry.
struct EntryScope {
    int version = Context::peerVersion();
    Context::AllowSpecificationHook allow = g_allowSpecification.load();
    TransAction* transaction = nullptr;

    // Members initialise in declaration order, so allow is already loaded here. The thread is
    // looked up only with a hook installed, so a non-null transaction implies a non-null allow,
    // which allows() then calls untested.
    EntryScope() {
        if (Thread* t = allow != nullptr ? Thread::getThread() : nullptr)
            transaction = t->transaction;
    }
    bool allows(const Context& c, const QvStream& s, const Attribute& a) const {
        return a.allowedFor(c, s, version) && (transaction == nullptr || allow(transaction, a.number) != 0);
    }
};

// The scope of the object whose entries this thread is reading.
struct DecodeScope;
thread_local const DecodeScope* t_decoding = nullptr;

struct DecodeScope {
    const Context* object;
    EntryScope entries;
    // Scopes stack: reading list B inside object A points t_decoding at B's scope, and B's
    // destructor puts A's back for A's remaining entries.
    const DecodeScope* outer = t_decoding;

    explicit DecodeScope(const Context* c) : object(c) { t_decoding = this; }
    ~DecodeScope() { t_decoding = outer; }
    DecodeScope(const DecodeScope&) = delete;
    DecodeScope& operator=(const DecodeScope&) = delete;
};

}  // namespace

int Context::route_payload(QvStream& s) {
    switch (s.direction()) {
    case XDR_ENCODE: {
        int end = 0;
        return encode(s) && s.route(end);
    }
    case XDR_DECODE: {
        {
            // The inner block ends this scope before verify_content runs; an early return ends it
            // too.
            const DecodeScope scope(this);
            for (;;) {
                int spec = 0;
                if (!s.route(spec))
                    return 0;
                if (spec == 0)
                    break;
                if (!decode(static_cast<QV_Specification>(spec), s))
                    return 0;
            }
        }
        // The object is whole: its own post-decode check decides.
        return verify_content();
    }
    default:
        return 1;
    }
}

int Context::encode(QvStream& s) {
    static const char* const where = __PRETTY_FUNCTION__;
    const EntryScope scope;
    const bool trace = dprintf_flag_is_set(D_ROUTE) != 0;
    for (const Attribute* a : attributeTable().all()) {
        if (!scope.allows(*this, s, *a))
            continue;
        if (a->put == nullptr) {
            if (!routeFetched(s, a->number, where, trace))
                return 0;
            continue;
        }
        // A plain member goes straight from the object: the number, then
        // the element's bytes, with no element made. Transactions filter
        // data objects only, so a plain value is never refused.
        int number = a->number;
        const int ok = s.route(number) && a->put(*this, s);
        if (ok) {
            if (trace)
                dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), nameOf(*this, a->number),
                         static_cast<long>(a->number), where);
        } else {
            dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                     dprintf_command(), nameOf(*this, a->number), static_cast<long>(a->number), where);
            return 0;
        }
    }
    return 1;
}

int Context::decode(QV_Specification spec, QvStream& s) {
    const Attribute* a = attributeTable().find(spec);
    const DecodeScope* scope = t_decoding;
    // An unknown number counts as kept so that insert reports it. The cached scope serves only the
    // object it was built for; a decode called on another object, or outside route_payload, asks
    // allowed() instead.
    bool keep = a == nullptr ||
                (scope != nullptr && scope->object == this ? scope->entries.allows(*this, s, *a) : a->allowed(*this, s));
    Element* e = nullptr;
    bool fresh = true;
    if (keep && a != nullptr && a->take != nullptr) {
        // A plain member of the kind on the wire is read straight into it.
        int code = 0;
        if (!s.route(code))
            return 0;
        // The type code is already consumed, so after a negative answer the element is finished by
        // route_decode_after_code; a fresh route_decode would read value bytes as a code. Zero or
        // more is the final result.
        const int took = a->take(*this, s, code);
        if (took >= 0)
            return took;
        if (!Element::route_decode_after_code(s, code, e))
            return 0;
    } else {
        // Embedded objects are always decoded in place: a list's entries can't
        // be read without the list that knows their form.
        if (a != nullptr && a->in_place)
            e = a->get(*this);
        fresh = e == nullptr;
        if (!Element::route_decode(s, e))
            return 0;
    }
    if (!keep && fresh) {
        // Not taken on this route or from this peer: read and thrown away.
        Element::discard(e);
        return 1;
    }
    // A new data object that no setter keeps goes when this reference does.
    Context* made = fresh ? Context::of(e) : nullptr;
    // insert ends in deallocate, which does nothing for a Context, so this temporary reference is
    // what frees an object the setter did not keep. If the setter takes its own, the count rises
    // by two, drops by one, and the object lives.
    if (made != nullptr)
        made->get_ref(__PRETTY_FUNCTION__);
    int r = insert(spec, e);
    if (made != nullptr)
        made->rel_ref(__PRETTY_FUNCTION__);
    return r;
}

Element* Context::fetch(QV_Specification spec) {
    const Attribute* a = attributeTable().find(spec);
    if (a == nullptr) {
        dprintfx(D_CATALOG | D_ALWAYS, 34, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                 specification_name(spec), static_cast<int>(spec));
        return nullptr;
    }
    return a->get(*this);
}

Element* Context::fetch(const char* name) {
    const Attribute* a = attributeTable().find(name);
    return a != nullptr ? a->get(*this) : nullptr;
}

int Context::insert(QV_Specification spec, Element* e) {
    if (attributeTable().find(spec) == nullptr) {
        dprintfx(D_CATALOG | D_ALWAYS, 34, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
                 specification_name(spec), static_cast<int>(spec));
        if (e != nullptr)
            e->deallocate();
        // Success lets decoding carry on: the unknown entry has been read, reported and released,
        // and route_payload moves to the next number. A 0 here would abandon the rest of the
        // object.
        return 1;
    }
    int r = do_insert(spec, e);
    if (e != nullptr)
        e->deallocate();
    return r;
}

int Context::do_insert(QV_Specification spec, Element* e) {
    const Attribute* a = attributeTable().find(spec);
    if (a == nullptr || e == nullptr)
        return 0;
    // Without a setter the value is accepted and ignored, so such an entry does not end the
    // decoding, whereas a null element does.
    if (a->set == nullptr)
        return 1;
    return a->set(*this, e);
}

int Context::route_variable(QvStream& s, QV_Specification spec, const char* where) {
    return routeFetched(s, spec, where != nullptr ? where : __PRETTY_FUNCTION__, -1);
}

int Context::routeFetched(QvStream& s, QV_Specification spec, const char* where, int trace) {
    Element* e = fetch(spec);
    // This exit and the next come before the number is written, because a reader would take
    // whatever followed a lone number as its element. Both return 1, so encode goes on to the next
    // entry.
    if (e == nullptr)
        return 1;
    if (!transactionEnablesRoute(e)) {
        e->deallocate();
        return 1;
    }
    int number = spec;
    int ok = s.route(number);
    if (ok) {
        // The lock covers only the element's own route and is released whether that succeeded or
        // failed.
        Context* c = Context::of(e);
        if (c != nullptr)
            c->contextReadLock(&s);
        ok = e->route(s);
        if (c != nullptr)
            c->contextUnLock(&s);
    }
    e->deallocate();
    if (ok) {
        if (trace < 0)
            trace = dprintf_flag_is_set(D_ROUTE);
        if (trace)
            dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), nameOf(*this, spec),
                     static_cast<long>(spec), where);
    } else {
        dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), nameOf(*this, spec), static_cast<long>(spec), where);
    }
    return ok;
}

Context* Context::allocate_context(QV_Type type) { return TypeRegistry::create(type); }

int Context::peerVersion() {
    Thread* t = Thread::getThread();
    // Zero counts as a version; only a negative slot means unset. A slot of 199 gives 199, and -1
    // gives 238.
    if (t == nullptr || t->peerVersion < 0)
        return CurrentVersion;
    return t->peerVersion;
}

void Context::setTransactionHooks(EnableRouteHook enable, AllowSpecificationHook allow) {
    g_enableRoute.store(enable);
    g_allowSpecification.store(allow);
}

int Context::transactionEnablesRoute(Element* e) {
    // Loaded once, so the pointer tested is the one called even if setTransactionHooks runs
    // meanwhile.
    EnableRouteHook hook = g_enableRoute.load();
    if (hook == nullptr)
        return 1;
    Thread* t = Thread::getThread();
    if (t == nullptr || t->transaction == nullptr)
        return 1;
    return hook(t->transaction, e);
}

int Context::transactionAllowsSpecification(QV_Specification spec) {
    AllowSpecificationHook hook = g_allowSpecification.load();
    if (hook == nullptr)
        return 1;
    Thread* t = Thread::getThread();
    if (t == nullptr || t->transaction == nullptr)
        return 1;
    return hook(t->transaction, spec);
}
