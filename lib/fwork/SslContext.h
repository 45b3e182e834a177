#pragma once
// The TLS set-up of the transport between clusters: this cluster's key and
// certificate from the cluster key directory (security/SslSecurity.h), and
// the public keys of the clusters that may connect. A peer is accepted when
// the key its certificate carries equals an authorized key, or this
// cluster's own; the match names the peer's cluster (the file's stem, or the
// local cluster). A client also requires that the server is the cluster it
// meant to reach.
//
// Nothing of a key is ever logged; a file that is left out is named by its
// path only.
#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

class SslContext {
public:
    SslContext();
    ~SslContext();
    SslContext(const SslContext&) = delete;
    SslContext& operator=(const SslContext&) = delete;

    // Loads the key, the certificate and the authorized keys from dir and
    // makes the TLS 1.3 contexts; cipherList (may be empty) names the TLS 1.3
    // cipher suites. localCluster names a peer that presents this cluster's
    // own key. 0, or -1 with why set (one line, no key text):
    //  - no directory, or one that group or others can write;
    //  - a key or certificate file that is missing, not root's, or (the
    //    private key) open to group or others;
    //  - a certificate that does not match the key.
    int initializeSsl(const std::string& dir, const std::string& cipherList, const std::string& localCluster,
                      std::string& why);
    // Rereads the authorized keys and swaps the new set in whole; the number
    // of keys taken, or -1 before a successful initializeSsl.
    int readKeys();

    // The cluster whose key the peer's certificate carries; empty when none.
    std::string clusterOf(X509* peerCert) const;
    const std::string& localCluster() const { return local_cluster_; }
    const std::string& directory() const { return dir_; }

    // A new connection object, server or client side (null on failure).
    SSL* newServer() const;
    SSL* newClient() const;

private:
    using KeySet = std::map<std::string, std::string>;  // public key (DER) -> cluster
    std::shared_ptr<const KeySet> keys() const;

    std::string dir_;
    std::string local_cluster_;
    std::string own_key_;  // DER of this cluster's public key
    SSL_CTX* server_ = nullptr;
    SSL_CTX* client_ = nullptr;
    mutable std::mutex lock_;
    std::shared_ptr<const KeySet> keys_;
};
