/*
 * Holds a machine's starter limits, START expression, usage counters and job classes, and decides
 * how much of them a stream gets. On a report route encode sends the marked attributes, and adds
 * the class list when a class has marks of its own. Marking or resetting everything reaches down
 * into the classes, so policy and class bits stay in step. The same route test also steers the
 * encoding of each class.
 */
#include "config/QvRunpolicy.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvRunpolicy>(QV_RunpolicyType);
    return true;
}();

// Compares before storing, so setting the value already held adds nothing to the next report.
template <class T>
void storeMarked(QvRunpolicy& p, T& field, const T& v, QV_Specification s) {
    if (field == v) return;
    field = v;
    p.setChangeBit(s);
}
}  // namespace

QvRunpolicy::~QvRunpolicy() = default;

// The suspend, continue, vacate and kill expressions and the previous policy have no entry here,
// which keeps them out of what the change-bit walk in encode can send.
const AttributeTable& QvRunpolicy::table() {
    static const AttributeTable t = AttributeTable::of<QvRunpolicy, Context>(
        attr<&QvRunpolicy::_max_starters>(QV_VarMaxStartersPerMachine, "max_starters"),
        attr<&QvRunpolicy::_max_dstg_starters>(QV_VarMaxDstgStartersPerMachine, "max_dstg_starters"),
        attr<&QvRunpolicy::_prestarted_starters>(QV_VarPreStartedStartersPerMachine, "prestarted_starters"),
        attr<&QvRunpolicy::_start>(QV_VarRunpolicyStart, "start"),
        attr<&QvRunpolicy::_max_tasks>(QV_VarMaxTasksPerMachine, "max_tasks"),
        attr<&QvRunpolicy::_classes>(QV_VarRunpolicyRunclassList, "runclass_list"),
        attr<&QvRunpolicy::_dstg_starters_inuse>(QV_VarRunpolicyDstgStartersInuse, "dstg_starters_inuse"),
        attr<&QvRunpolicy::_starters_inuse>(QV_VarRunpolicyStartersInuse, "starters_inuse"));
    return t;
}

// The route word holds the transaction in its low 24 bits, the destination in the next four and
// the sender in the top four. With command 20, a word of the form 0xSD000014 passes when S is the
// startd and D is one of the three managers.
bool QvRunpolicy::isReportRoute(const QvStream& s) {
    const unsigned w = s.routeFlag();
    if ((w & 0xFFFFFFu) != StartdInfoTransaction) return false;
    if ((w >> 28) != QV_XactStartd) return false;
    const unsigned dest = (w >> 24) & 0xFu;
    return dest == QV_XactCM || dest == QV_XactResd || dest == QV_XactRegMgr;
}

// A class setter marks only the class's own bits and does not tell the policy, so the classes must
// be asked one by one. A null cursor starts the walk, and a null element ends it.
bool QvRunpolicy::classChanged() {
    ContextList<QvRunclass>::cursor_t c = nullptr;
    for (QvRunclass* rc = _classes.next(c); rc != nullptr; rc = _classes.next(c))
        if (rc->changeBits().any()) return true;
    return false;
}

int QvRunpolicy::encode(QvStream& s) {
    if (!isReportRoute(s)) return Context::encode(s);
    const bool classes = classChanged();
    for (int b = 0; b < _changebits.size(); ++b) {
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        // If only a class's starters_inuse changed, the policy's list bit is clear, and without
        // the second condition that change would not be sent.
        bool send = _changebits.isSet(spec) || (spec == QV_VarRunpolicyRunclassList && classes);
        if (!send || table().find(spec) == nullptr) continue;
        // The first failure ends the encoding with 0, after earlier attributes have already been
        // routed.
        if (!route_variable(s, spec, __PRETTY_FUNCTION__)) return 0;
    }
    return 1;
}

void QvRunpolicy::set_max_starters(int v) { storeMarked(*this, _max_starters, v, QV_VarMaxStartersPerMachine); }
void QvRunpolicy::set_max_dstg_starters(int v) {
    storeMarked(*this, _max_dstg_starters, v, QV_VarMaxDstgStartersPerMachine);
}
void QvRunpolicy::set_prestarted_starters(int v) {
    storeMarked(*this, _prestarted_starters, v, QV_VarPreStartedStartersPerMachine);
}
void QvRunpolicy::set_start_expr(const string& v) { storeMarked(*this, _start, v, QV_VarRunpolicyStart); }
void QvRunpolicy::set_max_tasks(int v) { storeMarked(*this, _max_tasks, v, QV_VarMaxTasksPerMachine); }
void QvRunpolicy::set_starters_inuse(int v) { storeMarked(*this, _starters_inuse, v, QV_VarRunpolicyStartersInuse); }
void QvRunpolicy::set_dstg_starters_inuse(int v) {
    storeMarked(*this, _dstg_starters_inuse, v, QV_VarRunpolicyDstgStartersInuse);
}

QvRunclass* QvRunpolicy::get_runclass(const string& name) {
    ContextList<QvRunclass>::cursor_t c = nullptr;
    for (QvRunclass* rc = _classes.next(c); rc != nullptr; rc = _classes.next(c))
        if (rc->name() == name) return rc;
    return nullptr;
}

// A null class is ignored. Names are not checked for duplicates; with two equal names get_runclass
// finds the earlier one.
void QvRunpolicy::add_runclass(QvRunclass* c) {
    if (c == nullptr) return;
    c->runpolicy(this);
    ContextList<QvRunclass>::cursor_t cur = nullptr;
    _classes.insert_last(c, cur);
    // The list bit records the change of membership itself, which the classes' own bits cannot
    // show, least of all for a class that has been removed.
    setChangeBit(QV_VarRunpolicyRunclassList);
}

void QvRunpolicy::remove_runclass(QvRunclass* c) {
    ContextList<QvRunclass>::cursor_t cur = nullptr;
    _classes.delete_elem(c, cur);
    setChangeBit(QV_VarRunpolicyRunclassList);
}

// Marks the classes as well, since each class filters its attributes by its own bits on a report
// route.
void QvRunpolicy::setChangeBits() {
    _changebits.setAll();
    ContextList<QvRunclass>::cursor_t c = nullptr;
    for (QvRunclass* rc = _classes.next(c); rc != nullptr; rc = _classes.next(c)) rc->setChangeBits();
}

// Clears both levels. Class bits left set would make classChanged true and send the class list
// again.
void QvRunpolicy::resetChangeBits() {
    _changebits.resetChangeBits();
    ContextList<QvRunclass>::cursor_t c = nullptr;
    for (QvRunclass* rc = _classes.next(c); rc != nullptr; rc = _classes.next(c)) rc->resetChangeBits();
}

void QvRunpolicy::displayChangeBits() {
    dprintfx(D_ALWAYS | D_DISPLAY, "Displaying changebits for QvRunpolicy\n");
    for (int b = 0; b < _changebits.size(); ++b) {
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        if (_changebits.isSet(spec)) dprintfx(D_ALWAYS | D_DISPLAY, "%s ", specification_name(spec));
    }
    dprintfx(D_ALWAYS | D_DISPLAY, "\n");
    ContextList<QvRunclass>::cursor_t c = nullptr;
    for (QvRunclass* rc = _classes.next(c); rc != nullptr; rc = _classes.next(c)) rc->displayChangeBits();
}
