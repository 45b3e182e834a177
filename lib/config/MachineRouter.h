#pragma once
// The selection of machines and machine groups that a machine event or a
// machine (32) or machine group (230) answer carries, and its wire form.
//
// A selection names hosts (addHost, in the order added, each once), adds
// whole machine groups (addMachineGroup, a reference held on each), or sets
// the route-all switch: then every machine of the machine table is offered.
// enableRoute tells whether an element is selected.
//
// Wire form (route_machines, XDR):
//   int route_all (0 or 1)
//   int machine count, then each machine as its name (XDR string) and a
//     routed element (its type code and payload): with route-all every
//     machine of the table in name order, else the named hosts in the order
//     added that have a record;
//   int group count, then each added group, in the order added, as its
//     name and a routed element.
// The names go apart because a record's element is keyed by its name and
// does not carry it.
// Every candidate passes the filter given to route_machines (by default
// enableRoute). A machine is filtered and written under its own read lock,
// one at a time; no lock is held across the whole answer.
// Decoding fills machines() and groups() with new QvMachine and
// QvMachineGroup objects of the router's own (the machine table is not
// touched), which the router owns.
#include <functional>

#include "util/String.h"
#include "util/Vector.h"

class Element;
class QvMachineGroup;
class QvStream;

class MachineRouter {
public:
    MachineRouter();
    ~MachineRouter();
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;

    // A name already added is not added again.
    void addHost(const string& name);
    const Vector<string>& hosts() const { return _hosts; }
    int hostCount() const { return _hosts.size(); }

    // Holds a reference on the group; a group added before is not added again.
    void addMachineGroup(QvMachineGroup* g);
    int groupCount() const { return static_cast<int>(_groups.size()); }

    void routeAll(bool on) { _route_all = on; }
    bool routeAll() const { return _route_all; }

    // A machine element: selected with route-all or when its name was added.
    // A machine group element: selected with route-all or when it was added.
    // Any other element: selected.
    int enableRoute(Element* e) const;

    // Writes (encoding) or reads (decoding) the selection's wire form.
    // 1 on success, 0 when the stream failed.
    int route_machines(QvStream& s, const std::function<int(Element*)>& filter = nullptr);

    // What a decode read.
    const std::vector<Element*>& machines() const { return _decoded_machines; }
    const std::vector<Element*>& groups() const { return _decoded_groups; }
    const std::vector<string>& machineNames() const { return _decoded_machine_names; }
    const std::vector<string>& groupNames() const { return _decoded_group_names; }
    bool decodedRouteAll() const { return _decoded_route_all; }

private:
    int encode(QvStream& s, const std::function<int(Element*)>& filter);
    int decode(QvStream& s);
    void clearDecoded();

    Vector<string> _hosts{0, 5};
    std::vector<QvMachineGroup*> _groups;
    bool _route_all = false;
    bool _decoded_route_all = false;
    std::vector<Element*> _decoded_machines;
    std::vector<Element*> _decoded_groups;
    std::vector<string> _decoded_machine_names;
    std::vector<string> _decoded_group_names;
};
