#pragma once
// The cluster stanza: the local cluster's settings, its regions and, when a
// multicluster is configured, the local cluster's multicluster description.
#include "config/QvConfig.h"
#include "util/Vector.h"

class QvMCluster;
class QvRegion;

class QvCluster : public QvConfig {
public:
    QvCluster() = default;
    explicit QvCluster(const char* name) : QvConfig(name) {}
    ~QvCluster() override;

    QV_Type sub_type() const override { return QV_ClusterType; }
    const char* type_name() const override { return "QvCluster"; }

    // The multicluster description with a reference for the caller, or null
    // when multicluster is not configured.
    QvMCluster* getMCluster(const char* label = nullptr);
    // Replaces the description (a reference is held; null: not configured).
    void setMCluster(QvMCluster* m);
    bool scaleAcrossEnabled() const { return _scale_across; }
    void scaleAcrossEnabled(bool on) { _scale_across = on; }

    // The main cluster of a scale-across setup; a member (not the main)
    // scale-across cluster. Both 0 without a multicluster or with
    // scale-across off.
    int isScaleAcrossMain();
    int isScaleAcrossLocal();
    void requestRemoteCMContact(QvMCluster* target);

    // The region of that name with a reference for the caller, or null.
    QvRegion* getRegion(const string& name);
    // Adds a region (a reference is held).
    void addRegion(QvRegion* r);
    int regionCount();

private:
    Semaphore _lock{1, 0};
    QvMCluster* _mcluster = nullptr;
    bool _scale_across = false;
    Vector<QvRegion*> _regions{0, 5};
};
