#pragma once
// A schedd came up: its machine's name.
#include "job/RmEvent.h"
#include "util/String.h"

class JobMgrUpRmEvent : public RmEvent {
public:
    JobMgrUpRmEvent();
    ~JobMgrUpRmEvent() override;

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
