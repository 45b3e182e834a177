#pragma once
// An event for the outside schedulers registered with the resource manager.
// Each kind is a class of its own (the kind's header names its fields), made
// by its createNew under the kind's object type. An empty scheduler id means
// every registration; a set one, only that scheduler's.
#include "sdo/AttributeTable.h"
#include "sdo/Context.h"

#include "sdo/stream/QvStream.h"

enum qvr_event_type : int {
    QVR_JOB_ADD_EVENT = 0,
    QVR_JOB_DELETE_EVENT = 1,
    QVR_JOB_STEP_STATE_CHANGE_EVENT = 2,
    QVR_MACHINE_CONFIG_EVENT = 3,
    QVR_MACHINE_UPDATE_EVENT = 4,
    QVR_MACHINE_DOWN_EVENT = 5,
    QVR_RESOURCE_MGR_UP_EVENT = 6,
    QVR_RESOURCE_MGR_DOWN_EVENT = 7,
    QVR_JOB_MGR_UP_EVENT = 8,
    QVR_JOB_MGR_DOWN_EVENT = 9,
    QVR_ALL_JOBS_EVENT = 10,
    QVR_ALL_MACHINES_EVENT = 11,
    QVR_JOB_STEP_UPDATE_EVENT = 12,
    QVR_JOB_ID_CHANGE_EVENT = 13,
    QVR_MACHINE_UPDATE_ADAPTER_EVENT = 14,
};

class RmEvent : public Context {
public:
    explicit RmEvent(qvr_event_type t);
    ~RmEvent() override;

    // The object type of the event's kind.
    QV_Type sub_type() const override;
    const char* type_name() const override { return "RmEvent"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    qvr_event_type eventType() const { return _event_type; }
    // The enumerator's name ("QVR_JOB_ADD_EVENT" ...).
    static const char* eventName(qvr_event_type t);
    const string& schedulerId() const { return _scheduler_id; }
    void schedulerId(const string& s) { _scheduler_id = s; }

    // The untagged form: the event type and the scheduler id, then the
    // kind's own fields (routeFields). Decoding fails on an event type that
    // is not this object's.
    int routeFastPath(QvStream& s) final;

    // An event as a scheduler receives it: the int object type, then the
    // untagged form.
    int send(QvStream& s);
    enum ReceiveResult { Received = 0, NotMade = 1, NotAnEvent = 2, Undecodable = 3 };
    // Reads the object type and, when the factory makes an event of it, the
    // untagged form into a new event (one reference, the caller's). A type
    // the factory does not make, or that is no event, is not decoded: its
    // bytes stay unread. type is what was read (-1 when nothing was).
    static ReceiveResult receive(QvStream& s, RmEvent*& event, int& type);

protected:
    // The kind's fields in their order; the base has none.
    virtual int routeFields(QvStream&) { return 1; }
    // An object as a routed element (type code and payload). Encoding writes
    // out (a null element for none); decoding makes a new object into in,
    // which must be a T, else it is thrown away and the route fails.
    template <class T>
    static int routeObject(QvStream& s, T* out, T*& in);

private:
    qvr_event_type _event_type;
    string _scheduler_id;
};

template <class T>
int RmEvent::routeObject(QvStream& s, T* out, T*& in) {
    if (s.direction() != XDR_DECODE) {
        Element* e = out;
        return s.route(e);
    }
    Element* got = nullptr;
    if (!Element::route_decode(s, got)) return 0;
    in = dynamic_cast<T*>(got);
    if (in == nullptr) {
        Element::discard(got);
        return 0;
    }
    return 1;
}
