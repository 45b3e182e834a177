#pragma once
// The cluster's key pair for the transport between clusters, and where it
// lives. Under the cluster key directory (CLUSTER_AUTH_DIR):
//
//   cluster_key.pem    the private key (PEM, PKCS#8), owned by root, mode 0600
//   cluster_key.pub    its public key (PEM, SubjectPublicKeyInfo)
//   cluster_cert.pem   a self-signed certificate of the key, its subject the
//                      cluster's name
//   authorized_keys/   one "<cluster>.pem" per other cluster, copied there by
//                      the administrators
//
// The key is made once: the private key is created exclusively, and an
// existing one is never replaced.
#include <string>

namespace SslSecurity {

constexpr const char* PrivateKeyFile = "cluster_key.pem";
constexpr const char* PublicKeyFile = "cluster_key.pub";
constexpr const char* CertificateFile = "cluster_cert.pem";
constexpr const char* AuthorizedKeysDir = "authorized_keys";
// Days the self-signed certificate is valid.
constexpr int CertificateDays = 3650;

// Makes the layout above in dir for the cluster named cluster (the
// directories are made when missing, mode 0755). Only root may: 0, or -1
// with why set (a text ending in a newline) and nothing replaced. A private
// key that exists already is an error.
int makeClusterKeys(const std::string& dir, const std::string& cluster, std::string& why);

}  // namespace SslSecurity
