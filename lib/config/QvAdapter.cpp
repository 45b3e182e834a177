/*
 * Keeps adapter records: their attribute tables, the connection state that follows from the
 * heartbeat, and the lists that are brought in line with what a peer sends. Decoding a list first
 * clears the report mark on the adapters it holds, route_payload sets the mark on those the stream
 * carries, and a later scrub() removes the unmarked ones. An aggregate adapter is an adapter with
 * such a list of its own, and it passes machine and change-bit operations on to the adapters it
 * manages.
 */
#include "config/QvAdapter.h"

#include "config/QvSwitchAdapter.h"

#include <vector>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
// The constant exists for its initializer, which registers both types during static initialization
// without a call from elsewhere.
const bool installed = [] {
    TypeRegistry::install<QvAdapter>(QV_AdapterType);
    TypeRegistry::install<QvAggregateAdapter>(QV_AggregateAdapterType);
    return true;
}();
}  // namespace

const char* translateAdapterHeartbeatStatusName(int status) {
    switch (status) {
    case HB_UNKNOWN: return "HB_UNKNOWN";
    case HB_UP: return "HB_UP";
    case HB_DOWN: return "HB_DOWN";
    case HB_REGION_DOWN: return "HB_REGION_DOWN";
    default: return "UNKNOWN";
    }
}

// The state is the index into the table, so the order of the names must follow the status codes: 0
// gives "READY", 21 gives "ErrNotConfigured", while -1 and 22 fall outside and give "NOT READY".
// Several codes share a text, so a name cannot be turned back into its code.
const char* translateAdapterConnectionStateName(int state) {
    static const char* const names[] = {
        "READY",         "ErrNotConnected", "ErrNotInitialized", "ErrNTBL",   "ErrNTBL",
        "ErrAdapter",    "ErrInternal",     "ErrPerm",           "ErrVNSD",   "ErrInternal",
        "ErrInternal",   "ErrDown",         "ErrAdapter",        "ErrInternal", "ErrType",
        "ErrNTBLVersion", "NOT READY",      "ErrKTB",            "ErrKTB",    "ErrKTBVersion",
        "ErrDown",       "ErrNotConfigured",
    };
    if (state < 0 || state >= static_cast<int>(sizeof names / sizeof names[0])) return "NOT READY";
    return names[state];
}

// The base is built from the name alone. The report mark is not taken over, as it belongs to the
// list decode that the other adapter went through.
QvAdapter::QvAdapter(const QvAdapter& other)
    : QvConfig(other.name().data()),
      _connection_state(other._connection_state),
      _interface_name(other._interface_name),
      _network_type(other._network_type),
      _interface_address(other._interface_address),
      _interface_netmask(other._interface_netmask),
      _interface_address_ipv6(other._interface_address_ipv6),
      _interface_netmask_ipv6(other._interface_netmask_ipv6),
      _node_number(other._node_number),
      _config_state(other._config_state),
      _heartbeat(other._heartbeat),
      _exclusive(other._exclusive),
      _service(other._service),
      _machine(other._machine) {}

// Built once, on the first call. Most entries bind a field directly; the name goes through a
// getter and setter pair because it is kept by the base and reached through name() and setName().
// The exclusive and service counters have no entry in this table.
const AttributeTable& QvAdapter::table() {
    static const AttributeTable t = AttributeTable::of<QvAdapter, Context>(
        attr<&QvAdapter::nameElement, &QvAdapter::nameFromPeer>(QV_VarAdapterName, "name"),
        attr<&QvAdapter::_interface_name>(QV_VarAdapterInterfaceName, "interface_name"),
        attr<&QvAdapter::_network_type>(QV_VarAdapterNetworkType, "network_type"),
        attr<&QvAdapter::_interface_address>(QV_VarAdapterInterfaceAddress, "interface_address"),
        attr<&QvAdapter::_interface_netmask>(QV_VarAdapterInterfaceNetmask, "interface_netmask"),
        attr<&QvAdapter::_interface_address_ipv6>(QV_VarAdapterInterfaceAddressIpv6, "interface_address_ipv6"),
        attr<&QvAdapter::_interface_netmask_ipv6>(QV_VarAdapterInterfaceNetmaskIpv6, "interface_netmask_ipv6"),
        attr<&QvAdapter::_node_number>(QV_VarAdapterNodeNumber, "node_number"),
        attr<&QvAdapter::_config_state>(QV_VarAdapterConfigState, "config_state"),
        attr<&QvAdapter::_connection_state>(QV_VarAdapterConnectionState, "connection_state"),
        attr<&QvAdapter::_heartbeat>(QV_VarAdapterHeartbeatStatus, "heartbeat_status"));
    return t;
}

Element* QvAdapter::nameElement() const { return Element::allocate_string(name()); }

// Returns 0 and keeps the present name when the element is null or does not convert to a string.
int QvAdapter::nameFromPeer(Element* e) {
    string n;
    if (e == nullptr || !e->to_string(n)) return 0;
    setName(n);
    return 1;
}

int QvAdapter::route_payload(QvStream& s) {
    // This mark is what saves the adapter from the next scrub(). It is set before the payload is
    // read, so it stands even if that read fails.
    if (s.direction() == XDR_DECODE) _reported = true;
    return QvConfig::route_payload(s);
}

HeartbeatStatus_t QvAdapter::adapterHeartbeatStatusValue() {
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %s\n", __PRETTY_FUNCTION__, name().data(),
                 translateAdapterHeartbeatStatusName(_heartbeat));
    return _heartbeat;
}

void QvAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t s) {
    // A repeated heartbeat does not evaluate the connection state again.
    if (s == _heartbeat) return;
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is being changed from %s to %s\n", __PRETTY_FUNCTION__,
                 name().data(), translateAdapterHeartbeatStatusName(_heartbeat),
                 translateAdapterHeartbeatStatusName(s));
    // Must be stored before the evaluation, which reads the field and not the argument.
    _heartbeat = s;
    evaluateAdapterConnectionStatus();
}

// A lost heartbeat forces the connection state to DOWN, and a returning one lifts only DOWN back
// to GOOD. For example, an adapter in an error state other than DOWN keeps that state on HB_UP,
// and HB_UNKNOWN changes nothing. The tests on the current state avoid setting a value that is
// already there.
void QvAdapter::evaluateAdapterConnectionStatus() {
    AdapterStatus_t now = adapterConnectionStateValue();
    if (_heartbeat == HB_DOWN || _heartbeat == HB_REGION_DOWN) {
        if (now != ADAPTER_STATUS_DOWN) setAdapterConnectionStateValue(ADAPTER_STATUS_DOWN);
    } else if (_heartbeat == HB_UP && now == ADAPTER_STATUS_DOWN) {
        setAdapterConnectionStateValue(ADAPTER_STATUS_GOOD);
    }
}

AdapterStatus_t QvAdapter::adapterConfigStateValue() {
    if (dprintf_flag_is_set(D_HEARTBEAT))
        dprintfx(D_FULLDEBUG, "%s: %s config state is %s\n", __PRETTY_FUNCTION__, name().data(),
                 translateAdapterConnectionStateName(_config_state));
    return _config_state;
}

AdapterStatus_t QvAdapter::adapterConnectionStateValue() {
    if (dprintf_flag_is_set(D_HEARTBEAT))
        dprintfx(D_FULLDEBUG, "%s: %s connection state is %s\n", __PRETTY_FUNCTION__, name().data(),
                 translateAdapterConnectionStateName(_connection_state));
    return _connection_state;
}

// The answer depends on the time asked about: FUTURE and SOMETIME read the real value, IDEAL and
// PREEMPT disregard exclusive use, and any other value reads the virtual one.
int QvAdapter::isExclusive(_can_service_when w) {
    switch (w) {
    case FUTURE:
    case SOMETIME: return _exclusive.getReal();
    case IDEAL:
    case PREEMPT: return 0;
    default: return _exclusive.getVirtual();
    }
}

// Only the default case looks at the counter, reducing it to 0 or 1; the named cases have fixed
// answers.
int QvAdapter::inService(_can_service_when w) {
    switch (w) {
    case FUTURE: return 1;
    case IDEAL:
    case SOMETIME:
    case PREEMPT: return 0;
    default: return _service.getVirtual() > 0 ? 1 : 0;
    }
}

int QvAdapterList::decode(QV_Specification spec, QvStream& s) {
    if (spec == QV_VarContextListItems) {
        cursor_t c = nullptr;
        // The marks have to be cleared before the items are read, since reading sets them again;
        // the other way round, scrub() would find every adapter unmarked. Other attributes of the
        // list leave the marks alone.
        for (QvAdapter* a = next(c); a != nullptr; a = next(c)) a->_reported = false;
        _received = true;
    }
    const int ok = ContextList<QvAdapter>::decode(spec, s);
    // The limit applies to the whole list after the read, including adapters that were there
    // before, not just to those in this message.
    if (ok && size() > MaxAdapters) {
        dprintfx(D_ALWAYS, "%s: an adapter list of %d adapters is refused.\n", __PRETTY_FUNCTION__, size());
        return 0;
    }
    return ok;
}

// The managed adapters can be checked only once the base has read them, and only that attribute
// needs it. Refusing an aggregate inside an aggregate, or an adapter with the aggregate's own
// name, keeps a decoded hierarchy one level deep, so the calls that descend into managed adapters
// end there.
int QvAggregateAdapter::decode(QV_Specification spec, QvStream& s) {
    const int ok = QvAdapter::decode(spec, s);
    if (!ok || spec != QV_VarAggregateAdapterManagedAdapters) return ok;
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = _managed.next(c); a != nullptr; a = _managed.next(c))
        if (a->name() == name() || a->isKindOf(QV_AggregateAdapterType)) {
            dprintfx(D_ALWAYS, "%s: aggregate adapter %s refused: it manages %s.\n", __PRETTY_FUNCTION__,
                     name().data(), a->name().data());
            return 0;
        }
    return 1;
}

// Returns how many adapters were removed, managed ones included. If a, b and c are held and the
// peer sent a and c, b goes and the count is 1 plus whatever the managed lists of a and c drop.
// Without a list decode since the last call it does nothing, so adapters are not dropped just
// because no list came.
int QvAdapterList::scrub() {
    if (!_received) return 0;
    _received = false;
    // Collected first and removed afterwards, so that the walk's cursor never rests on an element
    // being deleted.
    std::vector<QvAdapter*> gone;
    cursor_t c = nullptr;
    for (QvAdapter* a = next(c); a != nullptr; a = next(c))
        if (!a->_reported) gone.push_back(a);
    for (QvAdapter* a : gone) {
        cursor_t at = nullptr;
        delete_elem(a, at);
    }
    int removed = static_cast<int>(gone.size());
    // Runs after the removal, so only the adapters that stay are asked to scrub their own lists.
    c = nullptr;
    for (QvAdapter* a = next(c); a != nullptr; a = next(c)) removed += a->scrubManaged();
    return removed;
}

QvAdapter* QvAdapterList::find(const string& name) {
    cursor_t c = nullptr;
    for (QvAdapter* a = next(c); a != nullptr; a = next(c))
        if (a->name() == name) return a;
    return nullptr;
}

// Appends, so the list keeps the order of adding; null is ignored and names are not compared.
void QvAdapterList::add(QvAdapter* a) {
    if (a == nullptr) return;
    cursor_t c = nullptr;
    insert_last(a, c);
}

void QvAdapterList::setMachine(QvMachine* m) {
    cursor_t c = nullptr;
    for (QvAdapter* a = next(c); a != nullptr; a = next(c)) a->machine(m);
}

// Duplicates each managed adapter in order, so the two aggregates do not share them. The cast is
// there because walking the list with next() needs a non-const list.
QvAggregateAdapter::QvAggregateAdapter(const QvAggregateAdapter& other) : QvAdapter(other) {
    QvAdapterList& from = const_cast<QvAdapterList&>(other._managed);
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = from.next(c); a != nullptr; a = from.next(c)) _managed.add(a->duplicate());
}

const AttributeTable& QvAggregateAdapter::table() {
    static const AttributeTable t = AttributeTable::of<QvAggregateAdapter, QvAdapter>(
        attr<&QvAggregateAdapter::_managed>(QV_VarAggregateAdapterManagedAdapters, "managed_adapters"),
        attr<&QvAggregateAdapter::networkIdElement, &QvAggregateAdapter::networkIdFromPeer>(
            QV_VarAggregateAdapterNetworkId, "network_id"));
    return t;
}

// The base keeps the machine for the aggregate itself; the list and the adapters now in it must be
// told separately, or they would still refer to the previous one.
void QvAggregateAdapter::machine(QvMachine* m) {
    QvAdapter::machine(m);
    _managed.setOwnerMachine(m);
    _managed.setMachine(m);
}

// The first managed switch adapter decides, and the stored id is only the fallback. With 7 stored
// and a switch adapter on network 12 in the list, the result is 12; without a switch adapter it is
// 7. The kind test is what makes the downcast valid.
int64_t QvAggregateAdapter::networkId() {
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = _managed.next(c); a != nullptr; a = _managed.next(c))
        if (a->isKindOf(QV_SwitchAdapterType)) return static_cast<QvSwitchAdapter*>(a)->networkId();
    return _network_id;
}

Element* QvAggregateAdapter::networkIdElement() const {
    return Element::allocate_int64(const_cast<QvAggregateAdapter*>(this)->networkId());
}

// Sets only the fallback, so networkId() can still return another value while a switch adapter is
// managed. An element that is null or not convertible leaves it unchanged.
int QvAggregateAdapter::networkIdFromPeer(Element* e) {
    int64_t v = 0;
    if (e == nullptr || !e->to_int64(v)) return 0;
    _network_id = v;
    return 1;
}

void QvAdapter::displayChangeBits() {
    dprintfx(D_ALWAYS | D_DISPLAY, "Displaying changebits for adapter %s:\n", adapterName().data());
    for (int b = 0; b < _changebits.size(); ++b) {
        // Bit 0 stands for the specification just after specOrigin, hence the + 1: bit 3 is
        // specOrigin + 4. isSet() takes the specification, not the bit index.
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        if (_changebits.isSet(spec)) dprintfx(D_ALWAYS | D_DISPLAY, "%s ", specification_name(spec));
    }
    dprintfx(D_ALWAYS | D_DISPLAY, "\n");
}

// Marks the aggregate's own attributes and then those of the managed adapters; resetChangeBits()
// and displayChangeBits() descend in the same way, so the three cover the same set of adapters.
void QvAggregateAdapter::setChangeBits() {
    QvAdapter::setChangeBits();
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = _managed.next(c); a != nullptr; a = _managed.next(c)) a->setChangeBits();
}

void QvAggregateAdapter::resetChangeBits() {
    QvAdapter::resetChangeBits();
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = _managed.next(c); a != nullptr; a = _managed.next(c)) a->resetChangeBits();
}

void QvAggregateAdapter::displayChangeBits() {
    QvAdapter::displayChangeBits();
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = _managed.next(c); a != nullptr; a = _managed.next(c)) a->displayChangeBits();
}
