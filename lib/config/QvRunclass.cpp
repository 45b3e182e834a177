/*
 * Holds one job class's limit, counters, flags and running steps, and sends them in full or only
 * where changed. Setters mark a change bit per attribute, and on a report route encode walks those
 * bits to choose what to send. Encoding leaves the bits set, so they keep selecting the same
 * attributes until resetChangeBits is called.
 */
#include "config/QvRunclass.h"

#include "config/QvRunpolicy.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvRunclass>(QV_RunclassType);
    return true;
}();
}  // namespace

QvRunclass::~QvRunclass() = default;

const AttributeTable& QvRunclass::table() {
    static const AttributeTable t = AttributeTable::of<QvRunclass, Context>(
        attr<&QvRunclass::_name>(QV_VarRunclassName, "name"),
        attr<&QvRunclass::_max_jobs>(QV_VarMaxJobsPerClass, "max_jobs_per_class"),
        attr<&QvRunclass::_starters_inuse>(QV_VarRunclassStartersInuse, "starters_inuse"),
        attr<&QvRunclass::_flags>(QV_VarRunclassFlags, "flags"),
        attr<&QvRunclass::_step_list>(QV_VarRunclassStepListNew, "step_list"),
        attr<&QvRunclass::_dstg_starters_inuse>(QV_VarRunclassDstgStartersInuse, "dstg_starters_inuse"));
    return t;
}

Element* QvRunclass::key() const { return Element::allocate_string(_name); }

// The comparison is exact, case included, and a null element matches nothing.
int QvRunclass::matches(Element* e) {
    if (e == nullptr) return 0;
    string text;
    e->to_string(text);
    return text == _name ? 1 : 0;
}

int QvRunclass::encode(QvStream& s) {
    if (!QvRunpolicy::isReportRoute(s)) return Context::encode(s);
    // The name always goes, so that a receiver can file the changes.
    if (!route_variable(s, QV_VarRunclassName, __PRETTY_FUNCTION__)) return 0;
    for (int b = 0; b < _changebits.size(); ++b) {
        // Bit 0 stands for the number just after specOrigin, hence the + 1; displayChangeBits uses
        // the same mapping.
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        // The name has already gone out above, so its own bit must not send it twice.
        if (spec == QV_VarRunclassName || !_changebits.isSet(spec)) continue;
        // A marked number without a table entry has no field to route and is passed over.
        if (table().find(spec) == nullptr) continue;
        if (!route_variable(s, spec, __PRETTY_FUNCTION__)) return 0;
    }
    return 1;
}

namespace {
// An equal value leaves the bit as it was, so it neither marks nor unmarks. Going from 2 to 3 and
// back to 2 leaves the attribute marked.
template <class T>
void storeMarked(QvRunclass& c, T& field, const T& v, QV_Specification s) {
    if (field == v) return;
    field = v;
    c.setChangeBit(s);
}
}  // namespace

void QvRunclass::set_max_jobs(int v) { storeMarked(*this, _max_jobs, v, QV_VarMaxJobsPerClass); }
void QvRunclass::set_starters_inuse(int v) { storeMarked(*this, _starters_inuse, v, QV_VarRunclassStartersInuse); }
void QvRunclass::set_dstg_starters_inuse(int v) {
    storeMarked(*this, _dstg_starters_inuse, v, QV_VarRunclassDstgStartersInuse);
}
void QvRunclass::set_flags(int v) { storeMarked(*this, _flags, v, QV_VarRunclassFlags); }

// Ids are not checked against the list, so one already present is listed twice. The bit is set
// even when ids is empty.
void QvRunclass::append_steps(const Vector<string>& ids) {
    for (int i = 0; i < ids.size(); ++i) _step_list.insert(ids[i]);
    setChangeBit(QV_VarRunclassStepListNew);
}

void QvRunclass::add_step(const string& id) {
    _step_list.insert(id);
    setChangeBit(QV_VarRunclassStepListNew);
}

// Rebuilds the list without the id, keeping the order of the others. An id that is not found
// leaves both the list and its change bit untouched.
void QvRunclass::remove_step(const string& id) {
    // Only the first equal id goes: a step listed twice keeps its other entry.
    Vector<string> kept(0, 5);
    bool removed = false;
    for (int i = 0; i < _step_list.size(); ++i) {
        if (!removed && _step_list[i] == id) {
            removed = true;
            continue;
        }
        kept.insert(_step_list[i]);
    }
    if (!removed) return;
    _step_list = kept;
    setChangeBit(QV_VarRunclassStepListNew);
}

void QvRunclass::displayChangeBits() {
    dprintfx(D_ALWAYS | D_DISPLAY, "Displaying changebits for QvRunclass: %s\n", _name.data());
    for (int b = 0; b < _changebits.size(); ++b) {
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        if (_changebits.isSet(spec)) dprintfx(D_ALWAYS | D_DISPLAY, "%s ", specification_name(spec));
    }
    dprintfx(D_ALWAYS | D_DISPLAY, "\n");
}
