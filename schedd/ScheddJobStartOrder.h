#pragma once
// The schedd's start order of a step, sent to all the step's machines as one
// hierarchical communique. Peers from version 220 on get the job
// pre-encoded with only this step; older ones get the job object.
#include "job/JobStartOrder.h"

class RkStep;

class ScheddJobStartOrder : public JobStartOrder {
public:
    // The oldest peer version that takes the job buffer.
    static constexpr int JobBufferVersion = 220;
    // Schedd to buffer, command 227.
    static constexpr RouteFlag_t JobBufferRoute = 0x2a0000e3;
    static constexpr QV_Specification QV_VarJobStartOrderJobMap = static_cast<QV_Specification>(111004);
    static constexpr QV_Specification QV_VarJobStartOrderCredMap = static_cast<QV_Specification>(111005);

    explicit ScheddJobStartOrder(int oldest = 0);
    // Holds a step reference; targetIsMaster goes to the base unchanged.
    ScheddJobStartOrder(RkStep* step, int targetIsMaster);
    ~ScheddJobStartOrder() override;

    static JobStartOrder* allocScheddJobStartOrder(int arg) { return new ScheddJobStartOrder(arg); }
    static void installCreator() { JobStartOrder::_allocFcn = &allocScheddJobStartOrder; }

    RkStep* step() const { return _step; }
    const string& clusterName() const { return cluster_name; }
    void setClusterName(const string& name) { cluster_name = name; }

    // The base's attributes, then the scale-across maps of cluster_name.
    int encode(QvStream& s) override;
    void reportSuccess() override;
    void reportFailure(QvMachine* from) override;

private:
    void fillJobBuffer(int version);
    // The spec number, then the map as a counted buffer of one record.
    static int routeMapBuffer(QvStream& s, int number, Context* map);

    RkStep* _step = nullptr;
    string cluster_name;
};
