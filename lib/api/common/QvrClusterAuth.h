#pragma once
// The cluster's keys (qvrclusterauth): the key pair, its self-signed
// certificate and the directory of other clusters' keys under the cluster
// key directory, CLUSTER_AUTH_DIR (see lib/security/SslSecurity.h for the
// layout).
class QvError;

enum qvr_cluster_auth_op { QVR_CLUSTER_AUTH_GENKEY = 0 };

struct qvr_cluster_auth_param {
    qvr_cluster_auth_op op;
};

// Runs each operation of the null-terminated list (version: the interface
// version, 410). 0 when all succeeded; nonzero when one failed. Either way
// *errObj is a new object (the caller deletes it) whose text says what was
// done or why not.
int qvr_cluster_auth(int version, qvr_cluster_auth_param** params, QvError** errObj);
