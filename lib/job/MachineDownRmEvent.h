/*
 * Declares an event whose only state beyond RmEvent's is one string, so a sender sets machineName
 * before routing and a receiver reads it after a successful decode.
 */
#pragma once
// A startd went down or shut down: the machine's name.
#include "job/RmEvent.h"
#include "util/String.h"

class MachineDownRmEvent : public RmEvent {
public:
    MachineDownRmEvent();
    ~MachineDownRmEvent() override;

    static Context* createNew();
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    const string& machineName() const { return _machine_name; }
    void machineName(const string& s) { _machine_name = s; }

protected:
    int routeFields(QvStream& s) override;

private:
    string _machine_name;
};
