#pragma once
// 246: the cluster's energy-aware setting and coefficient set, pushed to the
// central manager (QvCluster::route_energy_coeffs). No answer is read. A
// failed delivery is tried again until three attempts have failed.
#include "fwork/OutboundTransAction.h"

class QvCluster;

class SendEnergyAwareInfoOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int Command = 246;
    // Central managers older than this take no 246.
    static constexpr int MinimumVersion = 230;

    explicit SendEnergyAwareInfoOutboundTransaction(QvCluster* cluster);
    ~SendEnergyAwareInfoOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    int retriesLeft() const { return _retries; }

private:
    QvCluster* _cluster;  // a counted reference
    int _retries = 3;
};
