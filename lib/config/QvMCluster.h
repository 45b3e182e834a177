#pragma once
// One cluster of a multicluster (the local one or a remote one): its flags,
// its central manager's machine and the queue that reaches that central
// manager. The flags are read and written under "cluster_cm_lock"; a change
// of the up bit is recorded in the change bits, so it travels with the
// cluster's next encoding.
#include <vector>

#include "config/ChangeBits.h"
#include "config/QvConfig.h"

class MachineQueue;
class OutboundTransAction;
class QvMachine;

class QvMCluster : public QvConfig {
public:
    // How the clusters talk: only SSL is a transport between clusters.
    enum MultiClusterSecurityMethod { MUSTER_SEC_NOT_SET = 0, MUSTER_SEC_SSL = 1 };
    static constexpr int DefaultMulticlusterPort = 9607;
    static constexpr int DefaultCmMulticlusterPort = 9608;

    // A schedd named in inbound_hosts or outbound_hosts, with the clusters
    // it serves ("host(c1,c2)"); none listed: it serves every cluster.
    struct GatewayHost {
        string host;
        std::vector<string> clusters;
        bool serves(const string& cluster) const;
    };
    // Reads "h1 h2(c1,c2), h3": false (why set) for a form that is not.
    static bool parseGatewayHosts(const string& text, std::vector<GatewayHost>& out, string& why);

    // The cluster's description from its stanza; set while the
    // configuration is read, before the model is published, and only read
    // afterwards.
    std::vector<GatewayHost> inbound_hosts;
    std::vector<GatewayHost> outbound_hosts;
    int multicluster_port = DefaultMulticlusterPort;
    int multicluster_security = MUSTER_SEC_NOT_SET;
    string ssl_cipher_list;
    std::vector<string> central_manager_list;
    int cm_multicluster_port = DefaultCmMulticlusterPort;
    std::vector<string> include_users, exclude_users;
    std::vector<string> include_groups, exclude_groups;
    std::vector<string> include_classes, exclude_classes;

    enum flag_bits : int {
        MCLUSTER_SCALE_ACROSS_MAIN = 1,
        MCLUSTER_SCALE_ACROSS_ALLOWED = 2,
        MCLUSTER_UP = 4,
    };
    static constexpr QV_Specification specOrigin = QV_VarMClusterORIGIN;
    static constexpr QV_Specification specMax = QV_VarMClusterRawConfigORIGIN;

    QvMCluster() = default;
    explicit QvMCluster(const char* name) : QvConfig(name) {}
    ~QvMCluster() override;

    QV_Type sub_type() const override { return QV_MClusterType; }
    const char* type_name() const override { return "QvMCluster"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // The known multicluster of that key (the configuration's multicluster
    // vector), with a reference for the caller; null when unknown.
    static Context* locate(Element& key);

    // Whether any bit of f is set.
    bool flagIsSet(int f);
    void setFlags(int f);
    int flags();
    // Sets or clears the up bit; the change bit is marked in any case.
    // True when the bit changed.
    bool set_cluster_up(bool up);

    // Drains the central manager's queue, or unblocks it for the central
    // manager's machine; without a queue they report and do nothing.
    void drainNegotiator();
    void unBlockNegotiator();
    // Asks for contact with the central manager of target (the multicluster
    // layer does the work; the model has nothing to do).
    virtual void requestRemoteCMContact(QvMCluster* target);

    // The central manager's machine and queue (references held).
    void setCentralManager(QvMachine* machine, MachineQueue* queue);
    QvMachine* cmMachine() const { return _cm_machine; }
    MachineQueue* cmQueue() const { return cluster_cm_queue; }
    // Hands t to the central manager's queue: nonzero when queued; without
    // a queue t is released.
    int queueCM(OutboundTransAction* t);

    ChangeBits& changeBits() { return _changebits; }

private:
    Semaphore cluster_cm_lock{1, 0};
    int _flags = 0;
    QvMachine* _cm_machine = nullptr;
    MachineQueue* cluster_cm_queue = nullptr;
    ChangeBits _changebits{specOrigin, specMax};
};
