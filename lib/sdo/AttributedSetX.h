#pragma once
// An ordered set of data objects, each paired with an attribute object of its
// own: a machine with the status it reported for a step, a cluster with the
// step's data for it. A member is in the set at most once, by the text of its
// key; the table finds a member's entry by that text and the list keeps the
// order. The set holds one reference on every member and on every attribute,
// through the associations; the list's links hold none.
//
// Object needs key(), matches(Element*), enableRoute(), sub_type(), route,
// routeFastPath, get_ref, rel_ref, a default constructor and the static
// locate(Element&) and allocate(Element&) (Context's give null). Attribute
// needs a default constructor, route, routeFastPath, get_ref and rel_ref.
//
// Tagged form (inside a context's framing): 2003 and an integer element
// (locate), 2002 and an integer element (refresh mode), 2001, then key,
// object and attribute elements per member, then the end marker element.
// Untagged form: XDR ints locate and refresh mode, then per member the key
// element, the XDR int sub_type() and the two fast paths, then the end marker.
#include <cstdlib>

#include "sdo/Context.h"
#include "sdo/stream/QvStream.h"
#include "util/Hashtable.h"
#include "util/KeyNameEquals.h"
#include "util/String.h"
#include "util/UiList.h"
#include "util/dprintf.h"

// The text of the string element that ends a set on the wire.
extern const char* const ENDOFATTRIBUTEDSETX;

// The parts of the set that do not depend on its classes.
namespace asx {
// The key's text; "" for a null key.
string keyText(const Element* key);
// Whether a received key is the end marker (its type is given by the caller:
// the tagged form tests type(), the untagged form sub_type()).
bool isEndMarker(QV_Type type, const string& text);
// An integer element, written and released.
int routeInt(QvStream& s, int value);
// The end marker element, written and released.
int routeEndMarker(QvStream& s);
// A member without an association: the set is corrupt, and the process ends.
[[noreturn]] void lostAssociation(const char* where);
// The report of a fetch of an attribute the set does not have.
void fetchRefused(const char* where, QV_Specification spec);
}  // namespace asx

template <class Object, class Attribute>
class AttributedSetX : public Context {
public:
    typedef UiLink<Object>* cursor_t;

    // One member's entry in the table. It holds one reference on the object
    // and one on the attribute.
    class AttributedAssociationX {
    public:
        // With a new, empty attribute.
        explicit AttributedAssociationX(Object& object)
            : _object(&object), _attribute(new Attribute()), _listPtr(nullptr) {
            hold("AttributedAssociationX::AttributedAssociationX(Object&)");
        }
        AttributedAssociationX(Object& object, Attribute& attribute)
            : _object(&object), _attribute(&attribute), _listPtr(nullptr) {
            hold("AttributedAssociationX::AttributedAssociationX(Object&, Attribute&)");
        }
        AttributedAssociationX(const AttributedAssociationX& o)
            : _object(o._object), _attribute(o._attribute), _listPtr(o._listPtr) {
            hold("AttributedAssociationX::AttributedAssociationX(const AttributedAssociationX&)");
        }
        // Takes the new pair's references before the old pair's go, so
        // each side keeps exactly what it holds.
        AttributedAssociationX& operator=(const AttributedAssociationX& o) {
            if (this == &o) return *this;
            Object* object = _object;
            Attribute* attribute = _attribute;
            _object = o._object;
            _attribute = o._attribute;
            _listPtr = o._listPtr;
            hold("AttributedAssociationX::operator=");
            attribute->rel_ref("AttributedAssociationX::operator=");
            object->rel_ref("AttributedAssociationX::operator=");
            return *this;
        }
        ~AttributedAssociationX() {
            _attribute->rel_ref("AttributedAssociationX::~AttributedAssociationX");
            _object->rel_ref("AttributedAssociationX::~AttributedAssociationX");
            _listPtr = nullptr;
        }

        Object* _object;
        Attribute* _attribute;
        UiLink<Object>* _listPtr;  // the member's link in the set's list

    private:
        void hold(const char* label) {
            _attribute->get_ref(label);
            _object->get_ref(label);
        }
    };

    AttributedSetX() : locate(1) {}
    ~AttributedSetX() override { clearList(); }

    // Appends the object with a new, empty attribute and points the cursor at
    // its link: 1. When its key is already in the set the cursor goes to that
    // member's link and the result is 0 (the set is unchanged); the object
    // then gains and loses one reference, so one that nobody holds is gone.
    int insert_last(Object& object, cursor_t& cursor) {
        AttributedAssociationX entry(object);
        return add(entry, cursor, false);
    }

    // The same with the given attribute (a new, empty one when null), the new
    // link first in the list. When the key is already present the given
    // attribute gains and loses one reference, so one that nobody else holds
    // is deleted: a caller that keeps using it holds its own reference across
    // the call.
    int insert_first(Object& object, Attribute* attribute, cursor_t& cursor) {
        if (attribute == nullptr) {
            AttributedAssociationX entry(object);
            return add(entry, cursor, true);
        }
        AttributedAssociationX entry(object, *attribute);
        return add(entry, cursor, true);
    }

    // 1 and the cursor on the member's link when the object's key is in the
    // set; else 0 and the cursor unchanged.
    int find(Object& object, cursor_t& cursor) {
        AttributedAssociationX* a = _attrHash.find(keyOf(object));
        if (a == nullptr) return 0;
        cursor = a->_listPtr;
        return 1;
    }

    // The attribute of the member with the object's key, or null.
    Attribute* attribute(Object& object, cursor_t&) {
        AttributedAssociationX* a = _attrHash.find(keyOf(object));
        return a ? a->_attribute : nullptr;
    }

    // The attribute of the member at the cursor, or null.
    Attribute* attribute(cursor_t& cursor) {
        if (cursor == nullptr || cursor->elem == nullptr) return nullptr;
        AttributedAssociationX* a = _attrHash.find(keyOf(*cursor->elem));
        return a ? a->_attribute : nullptr;
    }

    // The attribute of the last member, or null for an empty set.
    Attribute* lastAttribute() {
        cursor_t last = _attrUiList.lastLink();
        return attribute(last);
    }

    // Removes the member at the cursor (its references go with its
    // association) and steps the cursor back, as UiList::delete_next does.
    void delete_next(cursor_t& cursor) {
        if (cursor == nullptr) return;
        if (cursor->elem != nullptr) {
            const string text = keyOf(*cursor->elem);
            AttributedAssociationX* a = _attrHash.find(text);
            if (a != nullptr && a->_listPtr == cursor) _attrHash.erase(text);
        }
        _attrUiList.delete_next(cursor);
    }

    // Walks the members: from a null cursor, null after the last.
    Object* next(cursor_t& cursor) { return _attrUiList.next(cursor); }
    int count() const { return _attrUiList.count(); }

    // Removes every member, releasing the members' and attributes' references
    // (the table's buckets stay).
    void clearList() {
        _attrUiList.destroy();
        _attrHash.clear();
    }

    Element* fetch(QV_Specification spec) override {
        if (spec == QV_VarAttributedListLocate) return Element::allocate_int(locate);
        asx::fetchRefused(__PRETTY_FUNCTION__, spec);
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    // Sets locate from 2003; other numbers are ignored. The element is
    // released either way.
    int insert(QV_Specification spec, Element* e) override {
        if (e != nullptr) {
            if (spec == QV_VarAttributedListLocate) e->to_int(locate);
            Element::discard(e);
        }
        return 1;
    }

    // A refresh mode received inside the set does not outlive it.
    int route(QvStream& s) override {
        if (s.direction() != XDR_DECODE) return Context::route(s);
        const int mode = s.refreshRoute();
        int r = Context::route(s);
        s.refreshRoute(mode);
        return r;
    }

    int encode(QvStream& s) override;
    int decode(QV_Specification spec, QvStream& s) override;

    int routeFastPath(QvStream& s) override {
        if (s.direction() == XDR_ENCODE) return encodeFastPath(s);
        if (s.direction() == XDR_DECODE) return decodeFastPath(s);
        return 0;
    }
    int encodeFastPath(QvStream& s);
    int decodeFastPath(QvStream& s);

    // Nonzero: a receiver looks incoming members up among the objects that
    // already exist in its process.
    int locate;

private:
    typedef Hashtable<string, AttributedAssociationX, hashfunction<string>, keyNameEquals<string>> Table;

    // Where one received item is read.
    struct Incoming {
        Object* object = nullptr;
        Attribute* attribute = nullptr;
        // A reference of ours while the item is read: the one locate handed
        // over, or one taken on what allocate gave, which thus goes at the
        // end unless somebody else keeps it.
        Object* held = nullptr;
        bool temporary = false;  // read and thrown away (UPDATE_ONLY)
        bool member = false;     // object is in the set, under memberKey
        string memberKey;

        Incoming() = default;
        Incoming(const Incoming&) = delete;
        Incoming& operator=(const Incoming&) = delete;
        // The throw-away pair is destroyed outright: deallocate does nothing
        // on a data object, and a peer must not make the receiver leak.
        ~Incoming() {
            if (temporary) {
                Element::discard(object);
                Element::discard(attribute);
            }
            if (held != nullptr) held->rel_ref("AttributedSetX::decode");
        }
    };

    static string keyOf(Object& object) {
        Element* key = object.key();
        string text = asx::keyText(key);
        Element::discard(key);
        return text;
    }

    int add(AttributedAssociationX& entry, cursor_t& cursor, bool first) {
        const string text = keyOf(*entry._object);
        if (AttributedAssociationX* present = _attrHash.find(text)) {
            cursor = present->_listPtr;
            return 0;
        }
        if (first) _attrUiList.insert_first(entry._object, cursor);
        else _attrUiList.insert_last(entry._object, cursor);
        entry._listPtr = cursor;
        _attrHash.insert(text, entry, 0);
        return 1;
    }

    // Finds, makes or looks up the object and attribute for a received key;
    // 0 when the key resolves to no object.
    int resolve(Element& key, const string& text, int mode, Incoming& in);
    // After the object was read: a body that renamed a member moves its entry
    // to the new key, so the table and the list stay in step. 0 when the new
    // key is another member's; the renamed member then leaves the set.
    int keepKey(Incoming& in);
    int decodeItems(QvStream& s);

    Table _attrHash;
    UiList<Object> _attrUiList;
};

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::encode(QvStream& s) {
    int number = QV_VarAttributedListLocate;
    if (!s.route(number)) return 0;
    const int how = s.routeListLocate();
    if (!asx::routeInt(s, how == 2 ? locate : how)) return 0;

    number = QV_VarAttributedListRefreshRoute;
    if (!s.route(number)) return 0;
    if (!asx::routeInt(s, s.refreshRoute())) return 0;

    number = QV_VarAttributedListItems;
    s.route(number);

    cursor_t cursor = nullptr;
    for (Object* member = next(cursor); member != nullptr; member = next(cursor)) {
        if (member->enableRoute() == 0) continue;
        Element* key = member->key();
        AttributedAssociationX* a = _attrHash.find(asx::keyText(key));
        if (a == nullptr) asx::lostAssociation(__PRETTY_FUNCTION__);
        int r = key != nullptr && key->route(s);
        if (r) r = member->route(s);
        if (r) r = a->_attribute->route(s);
        Element::discard(key);
        if (!r) return 0;
    }
    return asx::routeEndMarker(s);
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::decode(QV_Specification spec, QvStream& s) {
    switch (spec) {
    case QV_VarAttributedListLocate:
        // Sent first, so the flag is set (through insert) before the members.
        return Context::decode(spec, s);
    case QV_VarAttributedListItems:
        return decodeItems(s);
    case QV_VarAttributedListRefreshRoute: {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        int mode = s.refreshRoute();
        if (e != nullptr) e->to_int(mode);
        Element::discard(e);
        s.refreshRoute(mode);
        if (mode == NetRecordStream::CLEAR_LIST) clearList();
        return 1;
    }
    default: {
        int r = Context::decode(spec, s);
        if (!r) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode %s\n", specification_name(spec));
        return r;
    }
    }
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::resolve(Element& key, const string& text, int mode, Incoming& in) {
    if (mode == NetRecordStream::UPDATE_OR_APPEND || mode == NetRecordStream::UPDATE_ONLY) {
        AttributedAssociationX* a = _attrHash.find(text);
        if (a != nullptr && a->_object->matches(&key)) {
            in.object = a->_object;
            in.attribute = a->_attribute;
            in.member = true;
            in.memberKey = keyOf(*in.object);
            return 1;
        }
    }
    if (mode == NetRecordStream::UPDATE_ONLY) {
        in.temporary = true;
        in.object = new Object();
        in.attribute = new Attribute();
        return 1;
    }
    Object* object;
    if (locate) {
        Context* found = Object::locate(key);
        if (found == nullptr) return 0;
        object = dynamic_cast<Object*>(found);
        if (object == nullptr) {
            found->rel_ref("AttributedSetX::decode");
            return 0;
        }
        in.held = object;
    } else {
        Context* made = Object::allocate(key);
        if (made == nullptr) return 0;
        object = dynamic_cast<Object*>(made);
        if (object == nullptr) {
            Element::discard(made);
            return 0;
        }
        object->get_ref("AttributedSetX::decode");
        in.held = object;
    }
    cursor_t cursor = nullptr;
    insert_last(*object, cursor);
    // The attribute is the one the set now keeps under the object's key,
    // even when that key was another object's already.
    in.object = object;
    in.memberKey = keyOf(*object);
    AttributedAssociationX* a = _attrHash.find(in.memberKey);
    if (a == nullptr) return 0;
    in.attribute = a->_attribute;
    in.member = a->_object == object;
    return 1;
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::keepKey(Incoming& in) {
    if (!in.member) return 1;
    const string now = keyOf(*in.object);
    if (now == in.memberKey) return 1;
    AttributedAssociationX* a = _attrHash.find(now);
    if (a != nullptr && a->_object == in.object) return 1;
    AttributedAssociationX* old = _attrHash.find(in.memberKey);
    if (old == nullptr || old->_object != in.object) return 0;
    AttributedAssociationX moved(*old);  // holds the pair while it moves
    _attrHash.erase(in.memberKey);
    if (_attrHash.insert(now, moved, 0)) return 1;
    cursor_t link = moved._listPtr;
    _attrUiList.delete_next(link);
    in.member = false;
    in.attribute = nullptr;
    return 0;
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::decodeItems(QvStream& s) {
    const int mode = s.refreshRoute();
    Element* key = nullptr;
    if (!Element::route_decode(s, key)) return 0;
    int result = 1;
    while (key != nullptr) {
        const string text = asx::keyText(key);
        if (asx::isEndMarker(key->type(), text)) {
            Element::discard(key);
            return result;
        }
        int ok;
        {
            Incoming in;
            if (!resolve(*key, text, mode, in)) {
                Element::discard(key);
                return 0;
            }
            Element* object = in.object;
            ok = Element::route_decode(s, object);
            if (!keepKey(in)) ok = 0;
            if (!ok) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode object\n");
            if (ok) {
                Element* attribute = in.attribute;
                ok = Element::route_decode(s, attribute);
                if (!ok) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode attribute\n");
            }
        }
        Element::discard(key);
        if (!ok) {
            dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
            return 0;
        }
        key = nullptr;
        if (!Element::route_decode(s, key)) {
            dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
            return 0;
        }
    }
    return result;
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::encodeFastPath(QvStream& s) {
    ElementDepthGuard depth;
    if (!depth.ok()) return 0;
    const int how = s.routeListLocate();
    int value = how == 0 ? 0 : how == 2 ? locate : 1;
    int r = s.route(value);
    if (r) {
        int mode = s.refreshRoute();
        r = s.route(mode);
    }
    cursor_t cursor = nullptr;
    for (Object* member = next(cursor); r && member != nullptr; member = next(cursor)) {
        if (member->enableRoute() == 0) continue;
        Element* key = member->key();
        AttributedAssociationX* a = _attrHash.find(asx::keyText(key));
        if (a == nullptr) asx::lostAssociation(__PRETTY_FUNCTION__);
        r = key != nullptr && key->route(s);
        Element::discard(key);
        if (r) {
            int type = member->sub_type();
            r = s.route(type);
        }
        if (r) r = member->routeFastPath(s);
        if (r) r = a->_attribute->routeFastPath(s);
    }
    if (r) r = asx::routeEndMarker(s);
    return r;
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::decodeFastPath(QvStream& s) {
    ElementDepthGuard depth;
    if (!depth.ok()) return 0;
    int value = 0;
    if (!s.route(value)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode locate\n");
        return 0;
    }
    locate = value;
    int mode = NetRecordStream::UPDATE_OR_APPEND;
    const int got = s.route(mode);
    if (!got) mode = NetRecordStream::UPDATE_OR_APPEND;
    s.refreshRoute(mode);
    if (!got) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode refreshRoute\n");
        return 0;
    }
    if (mode == NetRecordStream::CLEAR_LIST) clearList();

    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) {
            dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode key\n");
            return 0;
        }
        if (key == nullptr) return 1;
        const string text = asx::keyText(key);
        if (asx::isEndMarker(key->sub_type(), text)) {
            Element::discard(key);
            return 1;
        }
        int type = 0;
        if (!s.route(type)) {
            dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode type\n");
            Element::discard(key);
            return 0;
        }
        {
            Incoming in;
            if (!resolve(*key, text, mode, in)) {
                dprintfx(D_ALWAYS, "ASX_decodeFastPath: Unable to locate object with key %s\n", text.data());
                Element::discard(key);
                return 0;
            }
            int ok = in.object->routeFastPath(s);
            if (!keepKey(in)) ok = 0;
            if (!ok) {
                dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode object\n");
                Element::discard(key);
                return 0;
            }
            if (!in.attribute->routeFastPath(s)) {
                dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode attribute\n");
                Element::discard(key);
                return 0;
            }
        }
        Element::discard(key);
    }
}
