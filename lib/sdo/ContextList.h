#pragma once
// A list of data objects of one class that is itself a data object: it
// travels as an attribute of other objects and merges into the receiver's
// list under the refresh mode the sender chose.
//
// Flags, all on for a new list:
//   owner    clearing destroys the items the list holds
//   locate   a receiver looks unmatched incoming items up among the objects
//            of its process (Object::locate) instead of making new ones
//   _refcnt  the list holds one reference on each item (never travels)
// With references on, clearing releases each item and an item goes only at
// its last reference, owner or not; without them an owning list deletes its
// items. An object the list got from Object::locate is never destroyed by
// the list, whatever owner flag arrived with it.
//
// What the list needs of Object (a Context): key() (a new element, released
// here with deallocate), matches(Element*), enableRoute(), sub_type(), route,
// routeFastPath, the contextReadLock family, get_ref, rel_ref, and the static
// locate(Element&) and allocate(Element&) (Context's give null).
//
// Tagged form (inside a context's framing, attribute numbers 5004 to 5001):
//   [5004 int element: locate] (peers from 100 on) [5003 int element: owner]
//   [5002 int element: the stream's refresh mode] [5001] per item [key][item]
//   then the string element ".end of context list.".
// Untagged form, peers from 200 on: XDR ints locate, owner and refresh mode,
// per item [key][XDR int sub_type()][the item's fast path], then the end
// string element. Peers below 200: XDR ints locate (not below 100), owner,
// refresh mode and the item count, then exactly that many items, no end.
//
// A model class holds a list by value and names it in its attribute table
// (attr<&Step::nodes>(number, "nodes")); the list is decoded in place.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdo/Context.h"
#include "sdo/stream/QvStream.h"
#include "util/String.h"
#include "util/UiList.h"

// The text of the string element that ends a list on the wire.
extern const char* const ENDOFCONTEXTLIST;

// The parts of the list that do not depend on its item class.
namespace ctxlist {
// Whether a received key is the end marker (the tagged form tests type(),
// the untagged form sub_type(); the caller passes the one it tests).
bool isEndMarker(QV_Type type, const Element& key);
// An integer element, written and released.
int routeInt(QvStream& s, int value);
// The end marker element, written and released.
int routeEndMarker(QvStream& s);
// The value a stream selector puts on the wire: 0 sends 0, 2 the list's own
// flag, anything else 1.
inline int selected(int selector, int own) { return selector == 0 ? 0 : selector == 2 ? own : 1; }
// A flag entry written by the list itself: the number, then (when that went)
// an integer element of the value.
int routeFlagEntry(QvStream& s, QV_Specification spec, int value);
// The line an unknown number leaves on standard error (none for a number
// without a name).
void insertRefused(QV_Specification spec, const char* where);
// Items enter a list only through its own operations: inserting them as an
// attribute value is a programming error.
[[noreturn]] void itemsInserted();

// The text under which a key is filed while a list is decoded: a key can only
// match items filed under the same text. The key's own text, or, for an item
// class whose matches() is looser than equal text, what its static
// matchText(const string&) makes of it.
template <class Object>
std::string fileText(const Element* key) {
    String text;
    if (key != nullptr) key->to_string(text);
    if constexpr (requires(const String& t) { Object::matchText(t); })
        return std::string(Object::matchText(text).data());
    else
        return std::string(text.data());
}
}  // namespace ctxlist

template <class Object>
class ContextList : public Context {
public:
    typedef UiLink<Object>* cursor_t;

    ContextList() : owner(1), locate(1), _refcnt(true) {}
    ~ContextList() override { clearList(); }

    void notOwner() { owner = 0; }
    void isOwner() { owner = 1; }
    void donotLocate() { locate = 0; }
    void doLocate() { locate = 1; }
    void noReferences() { _refcnt = false; }

    // Appends the item and leaves the cursor on its link. A null item makes
    // an empty link (which ends walks) and nothing else.
    void insert_last(Object* item, cursor_t& cursor) {
        list.insert_last(item, cursor);
        if (item == nullptr) return;
        actionOnInsert(item);
        if (_refcnt) item->get_ref(__PRETTY_FUNCTION__);
    }

    // Removes this very item (the search stops at an empty link) and gives
    // it back undestroyed; the list's reference goes, so an item nobody else
    // holds is gone after this.
    void delete_elem(Object* item, cursor_t& cursor) {
        if (list.delete_elem(item, cursor) == nullptr) return;
        actionOnDelete(item);
        forgetLocated(item);
        if (_refcnt) item->rel_ref(__PRETTY_FUNCTION__);
    }

    // Removes every link and lets go of every item, empty links included.
    void clearList() {
        while (list.count() > 0) {
            Object* item = list.delete_first();
            if (item == nullptr) continue;
            actionOnDelete(item);
            const bool located = forgetLocated(item);
            if (_refcnt) item->rel_ref(__PRETTY_FUNCTION__);
            else if (owner && !located) delete item;
        }
        located_.clear();
    }

    // Walks the items: from a null cursor, null after the last (or at an
    // empty link).
    Object* next(cursor_t& cursor) { return list.next(cursor); }
    int size() const { return list.count(); }

    // Run after an item enters and after it leaves the list.
    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    // A refresh mode received for this list does not outlive it.
    int route(QvStream& s) override {
        if (s.direction() != XDR_DECODE) return Context::route(s);
        const int mode = s.refreshRoute();
        const int r = Context::route(s);
        s.refreshRoute(mode);
        return r;
    }
    int routeFastPath(QvStream& s) override {
        switch (s.direction()) {
        case XDR_ENCODE: return encodeFastPath(s);
        case XDR_DECODE: return decodeFastPath(s);
        default: return 0;
        }
    }

    int encode(QvStream& s) override;
    int decode(QV_Specification spec, QvStream& s) override;

    // 5003 and 5004 give the owner and locate flags; other numbers are
    // reported (2539-591) and give null.
    Element* fetch(QV_Specification spec) override {
        if (spec == QV_VarContextListOwner) return Element::allocate_int(owner);
        if (spec == QV_VarContextListLocate) return Element::allocate_int(locate);
        return Context::fetch(spec);
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    // 5003 and 5004 set the owner and locate flags; other numbers are
    // reported (2539-592). The element is released and the result is 1.
    int insert(QV_Specification spec, Element* e) override {
        switch (spec) {
        case QV_VarContextListOwner:
            if (e != nullptr) e->to_int(owner);
            break;
        case QV_VarContextListLocate:
            if (e != nullptr) e->to_int(locate);
            break;
        case QV_VarContextListItems:
            ctxlist::itemsInserted();
        default:
            ctxlist::insertRefused(spec, __PRETTY_FUNCTION__);
            return Context::insert(spec, e);
        }
        if (e != nullptr) e->deallocate();
        return 1;
    }

    virtual int encodeFastPath(QvStream& s) {
        ElementDepthGuard depth;
        if (!depth.ok()) return 0;
        if (Context::peerVersion() <= 199) return encodeCounted(s);
        int r = routeSettings(s, true);
        cursor_t cursor = nullptr;
        for (Object* item = list.next(cursor); item != nullptr; item = list.next(cursor)) {
            if (item->enableRoute() == 0) continue;
            if (!r) return 0;
            if (!encodeItemFastPath(s, *item)) return 0;
        }
        if (!r) return 0;
        return ctxlist::routeEndMarker(s);
    }
    virtual int decodeFastPath(QvStream& s);
    // The counted form for peers below 200.
    virtual int encodeFastPathToPreOrvane(QvStream& s) {
        ElementDepthGuard depth;
        if (!depth.ok()) return 0;
        return encodeCounted(s);
    }

    int owner;
    int locate;
    bool _refcnt;

private:
    // locate, owner and refresh mode as XDR ints, each only after the one
    // before went; the locate flag only when with_locate.
    int routeSettings(QvStream& s, bool with_locate) {
        int r = 1;
        if (with_locate) {
            int value = ctxlist::selected(s.routeListLocate(), locate);
            r = s.route(value);
        }
        if (r) {
            int value = ctxlist::selected(s.routeListOwner(), owner);
            r = s.route(value);
        }
        if (r) {
            int mode = s.refreshRoute();
            r = s.route(mode);
        }
        return r;
    }

    int encodeItemFastPath(QvStream& s, Object& item) {
        Element* key = item.key();
        int r = key != nullptr && key->route(s);
        if (key != nullptr) key->deallocate();
        if (r) {
            int type = item.sub_type();
            r = s.route(type);
        }
        if (r) {
            item.contextReadLock(&s);
            r = item.routeFastPath(s);
            item.contextUnLock(&s);
        }
        return r;
    }

    int encodeCounted(QvStream& s) {
        int r = routeSettings(s, Context::peerVersion() > 99);
        // Counted once, so the count and the items sent agree.
        std::vector<Object*> items;
        cursor_t cursor = nullptr;
        for (Object* item = list.next(cursor); item != nullptr; item = list.next(cursor))
            if (item->enableRoute() != 0) items.push_back(item);
        if (!r) return 0;
        int count = static_cast<int>(items.size());
        if (!s.route(count)) return 0;
        for (Object* item : items)
            if (!encodeItemFastPath(s, *item)) return 0;
        return 1;
    }

    // Finds, for the modes that match, the first item in list order whose
    // matches(key) holds, without walking the list for every key: the items
    // are filed by their keys' text once, and what the decoding appends is
    // filed after it. An item whose key changes when its body is read makes
    // the next search file the list anew.
    class Matcher {
    public:
        explicit Matcher(ContextList& l) : l_(l) {}
        Object* find(Element& key, int mode) {
            // A class whose matches() always fails (it says so) is not searched.
            if constexpr (requires { Object::matchesNothing; }) return nullptr;
            if (mode != NetRecordStream::UPDATE_OR_APPEND && mode != NetRecordStream::UPDATE_ONLY) return nullptr;
            if (l_.list.count() == 0) return nullptr;
            if (!built_) build();
            auto it = files_.find(ctxlist::fileText<Object>(&key));
            if (it == files_.end()) return nullptr;
            for (Object* item : it->second)
                if (item->matches(&key)) {
                    found_ = item;
                    foundUnder_ = it->first;
                    return item;
                }
            return nullptr;
        }
        // After the body of an item that find() gave was read.
        void updated(Object* item) {
            if (!built_ || item != found_) return;
            if (textOf(*item) != foundUnder_) built_ = false;
        }
        // After an item was appended and its body read.
        void appended(Object* item) {
            if constexpr (requires { Object::matchesNothing; }) return;
            if (built_) files_[textOf(*item)].push_back(item);
        }

    private:
        static std::string textOf(Object& item) {
            Element* key = item.key();
            std::string text = ctxlist::fileText<Object>(key);
            if (key != nullptr) key->deallocate();
            return text;
        }
        void build() {
            files_.clear();
            cursor_t cursor = nullptr;
            for (Object* item = l_.list.next(cursor); item != nullptr; item = l_.list.next(cursor))
                files_[textOf(*item)].push_back(item);
            built_ = true;
        }
        ContextList& l_;
        bool built_ = false;
        std::unordered_map<std::string, std::vector<Object*>> files_;
        Object* found_ = nullptr;
        std::string foundUnder_;
    };

    int decodeItems(QvStream& s);
    int decodeItemFastPath(QvStream& s, Element& key, int type, int mode, Matcher& matcher);

    // The existing object for the key, appended; the reference locate handed
    // over is given back, and the list will never destroy the object.
    Object* appendLocated(Element& key) {
        Context* found = Object::locate(key);
        if (found == nullptr) return nullptr;
        Object* item = dynamic_cast<Object*>(found);
        if (item != nullptr) {
            cursor_t cursor = nullptr;
            insert_last(item, cursor);
            located_.insert(item);
        }
        found->rel_ref(__PRETTY_FUNCTION__);
        return item;
    }

    // An object that Object::allocate makes or finds for the key, appended.
    Object* appendAllocated(Element& key) {
        Context* made = Object::allocate(key);
        if (made == nullptr) return nullptr;
        Object* item = dynamic_cast<Object*>(made);
        if (item == nullptr) {
            Element::discard(made);
            return nullptr;
        }
        cursor_t cursor = nullptr;
        insert_last(item, cursor);
        return item;
    }

    void append(Object* item) {
        cursor_t cursor = nullptr;
        insert_last(item, cursor);
    }

    // Whether the item came from Object::locate (one occurrence forgotten).
    bool forgetLocated(Object* item) {
        auto it = located_.find(item);
        if (it == located_.end()) return false;
        located_.erase(it);
        return true;
    }

    UiList<Object> list;
    std::unordered_multiset<const Object*> located_;
};

template <class Object>
int ContextList<Object>::encode(QvStream& s) {
    // The flag entries are reported when they fail but do not decide the
    // result.
    int located = 1;
    if (Context::peerVersion() > 99) {
        if (s.routeListLocate() == 2)
            located = route_variable(s, QV_VarContextListLocate, __PRETTY_FUNCTION__);
        else
            located = ctxlist::routeFlagEntry(s, QV_VarContextListLocate, ctxlist::selected(s.routeListLocate(), locate));
    }
    if (s.routeListOwner() == 2) {
        if (located) route_variable(s, QV_VarContextListOwner, __PRETTY_FUNCTION__);
    } else {
        ctxlist::routeFlagEntry(s, QV_VarContextListOwner, ctxlist::selected(s.routeListOwner(), owner));
    }

    int r = ctxlist::routeFlagEntry(s, QV_VarContextListRefreshRoute, s.refreshRoute());
    int number = QV_VarContextListItems;
    if (!s.route(number)) r = 0;

    cursor_t cursor = nullptr;
    for (Object* item = list.next(cursor); item != nullptr; item = list.next(cursor)) {
        if (item->enableRoute() == 0) continue;
        if (!r) return 0;
        Element* key = item->key();
        int ok = key != nullptr && key->route(s);
        if (key != nullptr) key->deallocate();
        if (!ok) return 0;
        item->contextReadLock(&s);
        ok = item->route(s);
        item->contextUnLock(&s);
        if (!ok) return 0;
    }
    if (!r) return 0;
    return ctxlist::routeEndMarker(s);
}

template <class Object>
int ContextList<Object>::decode(QV_Specification spec, QvStream& s) {
    switch (spec) {
    case QV_VarContextListRefreshRoute: {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        int mode = NetRecordStream::UPDATE_OR_APPEND;
        const int ok = e->to_int(mode);
        Element::discard(e);
        if (!ok) return 0;
        s.refreshRoute(mode);
        if (mode == NetRecordStream::CLEAR_LIST) clearList();
        return 1;
    }
    case QV_VarContextListItems:
        return decodeItems(s);
    default:
        // 5003 and 5004 end in insert.
        return Context::decode(spec, s);
    }
}

template <class Object>
int ContextList<Object>::decodeItems(QvStream& s) {
    Element* key = nullptr;
    if (!Element::route_decode(s, key)) return 0;
    const int mode = s.refreshRoute();
    Matcher matcher(*this);
    while (key != nullptr) {
        if (ctxlist::isEndMarker(key->type(), *key)) {
            key->deallocate();
            return 1;
        }
        Object* item = matcher.find(*key, mode);
        const bool matched = item != nullptr;
        if (item == nullptr && mode != NetRecordStream::UPDATE_ONLY)
            item = locate ? appendLocated(*key) : appendAllocated(*key);

        Element* body = item;
        int ok = Element::route_decode(s, body);
        if (ok && item == nullptr) {
            Object* made = dynamic_cast<Object*>(body);
            if (mode == NetRecordStream::UPDATE_ONLY || made == nullptr) {
                // Thrown away: a data object is not freed by deallocate, and
                // an object of another class never enters the list.
                Element::discard(body);
                if (made == nullptr) ok = 0;
            } else {
                append(made);
                matcher.appended(made);
            }
        } else if (ok && matched) {
            matcher.updated(item);
        } else if (ok) {
            matcher.appended(item);
        }
        key->deallocate();
        if (!ok) return 0;
        key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
    }
    return 1;
}

template <class Object>
int ContextList<Object>::decodeFastPath(QvStream& s) {
    ElementDepthGuard depth;
    if (!depth.ok()) return 0;
    const int version = Context::peerVersion();

    // Peers at 99 and below send no locate flag.
    int new_locate = locate;
    int new_owner = owner;
    int ok = version > 99 ? s.route(new_locate) : 1;
    if (ok) ok = s.route(new_owner);
    if (!ok) {
        s.refreshRoute(NetRecordStream::UPDATE_OR_APPEND);
        return 0;
    }
    locate = new_locate;
    owner = new_owner;

    int mode = NetRecordStream::UPDATE_OR_APPEND;
    ok = s.route(mode);
    if (!ok) mode = NetRecordStream::UPDATE_OR_APPEND;
    s.refreshRoute(mode);
    if (mode == NetRecordStream::CLEAR_LIST) clearList();
    if (!ok) return 0;

    int count = -1;
    if (version <= 199) {
        if (!s.route(count) || count < 0) return 0;
        if (count == 0) return 1;
    }
    Matcher matcher(*this);
    for (int handled = 0;;) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
        if (key == nullptr) return 1;
        if (ctxlist::isEndMarker(key->sub_type(), *key)) {
            key->deallocate();
            return 1;
        }
        int type = 0;
        ok = s.route(type);
        if (ok) ok = decodeItemFastPath(s, *key, type, mode, matcher);
        key->deallocate();
        if (!ok) return 0;
        if (count >= 0 && ++handled >= count) return 1;
    }
}

template <class Object>
int ContextList<Object>::decodeItemFastPath(QvStream& s, Element& key, int type, int mode, Matcher& matcher) {
    Object* item = matcher.find(key, mode);
    if (item != nullptr) {
        const int ok = item->routeFastPath(s);
        if (ok) matcher.updated(item);
        return ok;
    }
    if (mode != NetRecordStream::UPDATE_ONLY && locate) item = appendLocated(key);
    if (item != nullptr) {
        const int ok = item->routeFastPath(s);
        if (ok) matcher.appended(item);
        return ok;
    }

    Context* made = Context::allocate_context(static_cast<QV_Type>(type));
    if (made == nullptr) return 0;
    Object* obj = dynamic_cast<Object*>(made);
    if (obj == nullptr) {
        // Of a class this list does not hold: it never enters the list.
        Element::discard(made);
        return 0;
    }
    const int ok = obj->routeFastPath(s);
    if (!ok || mode == NetRecordStream::UPDATE_ONLY) {
        Element::discard(obj);
        return ok;
    }
    append(obj);
    matcher.appended(obj);
    return 1;
}
