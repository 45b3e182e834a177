/*
 * Builds one server and one client TLS context from the key files of a directory and decides in a
 * verify callback which peers may connect. initializeSsl loads the key pair, makes both contexts
 * and then calls readKeys, which maps the DER form of each authorized public key to a cluster
 * name. During a handshake verifyPeer asks clusterOf for the name behind the peer's key and leaves
 * the verdict in the connection's SslPeer. The key map is replaced as a whole under lock_, so it
 * can be reread while handshakes run; the other members are set without that lock, so
 * initializeSsl must not overlap with their use.
 */
#include "fwork/SslContext.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fwork/SslPeer.h"
#include "security/SslSecurity.h"
#include "util/dprintf.h"

namespace {

// Checked before the buffer is sized, so a huge file is refused without allocating its length.
constexpr size_t MaxKeyFile = 64 * 1024;

// Lets one unique_ptr alias own three OpenSSL types; the overload is picked by the pointer's type.
struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(BIO* b) const { BIO_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Private refuses any permission for group or others, Public only their write permission: mode
// 0640 fails for a private key, while 0644 passes for a certificate or public key.
enum class Kind { Private, Public };

// The text of a key file, opened without following a link and checked on
// the descriptor it was read from. False with why (about "it", the file).
bool readKeyFile(const std::string& path, Kind kind, std::string& text, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO; the regular file test below then turns it
    // away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::string("it cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (st.st_uid != 0) {
        why = "it is not owned by root";
        ok = false;
    } else if (kind == Kind::Private && (st.st_mode & 077) != 0) {
        why = "it is open to group or others";
        ok = false;
    } else if ((st.st_mode & 022) != 0) {
        why = "it can be written by group or others";
        ok = false;
    } else if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > MaxKeyFile) {
        why = "it holds nothing of a key's size";
        ok = false;
    }
    // The file type is tested again because the first branch above sets why but leaves ok true
    // when fstat worked and the file is not regular.
    if (ok && S_ISREG(st.st_mode)) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // read may deliver less than asked, so it goes on until the size from fstat is reached; a
        // file that shrank meanwhile ends early and the text is cut to what came.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        if (got == 0) {
            why = "it cannot be read";
            ok = false;
        }
    } else {
        ok = false;
    }
    ::close(fd);
    return ok;
}

// The BIO reads the string's bytes in place without a copy, so text must outlive it and stay
// unchanged while it is read.
BIO* memBio(const std::string& text) { return BIO_new_mem_buf(text.data(), static_cast<int>(text.size())); }

// The DER form of a public key: what two keys are compared by.
std::string derOf(EVP_PKEY* key) {
    // A null out makes i2d_PUBKEY allocate the buffer, which is why it is freed here. The empty
    // string stands for failure, and the callers treat it as no key.
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(key, &out);
    if (n <= 0) return std::string();
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
}

// The stem becomes the cluster's name, so it is held to letters, digits, '-', '_' and '.', at most
// 255 long and not starting with a dot: "east-1" passes, "east 1" does not.
bool validStem(const std::string& s) {
    if (s.empty() || s[0] == '.' || s.size() > 255) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

// Replaces the library's chain check: the peer is judged by its key alone.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
    const auto* ctx = static_cast<const SslContext*>(arg);
    // OpenSSL stores the connection in the store context's extra data, and the connection's app
    // data leads on to its SslPeer. Without an SslPeer the key is still checked, but no expected
    // name is compared and no reason is kept.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* peer = ssl ? static_cast<SslPeer*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    const std::string cluster = cert ? ctx->clusterOf(cert) : std::string();
    // An empty name always means refusal, so even this cluster's own key is refused if
    // localCluster was given empty.
    if (cluster.empty()) {
        if (peer) peer->why = "the peer's key is not an authorized cluster key";
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    // Only a connection that names an expected cluster gets this far: with "west" expected, an
    // authorized key of "east" is still refused.
    if (peer && !peer->expected.empty() && peer->expected != cluster) {
        peer->why = "the server is cluster " + cluster + ", not " + peer->expected;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    if (peer) peer->matched = cluster;
    return 1;
}

// The new context takes its own references to cert and key, so the caller may free both. It keeps
// self as a bare pointer for the callback, so the SslContext must outlive every handshake made
// from it.
SSL_CTX* makeCtx(bool server, X509* cert, EVP_PKEY* key, const std::string& ciphers, const SslContext* self,
                 std::string& why) {
    SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (c == nullptr) {
        why = "the TLS context cannot be made";
        return nullptr;
    }
    bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 && SSL_CTX_use_certificate(c, cert) == 1 &&
              SSL_CTX_use_PrivateKey(c, key) == 1;
    if (!ok) {
        why = "the certificate does not match the key";
    } else if (SSL_CTX_check_private_key(c) != 1) {
        why = "the certificate does not match the key";
        ok = false;
    } else if (!ciphers.empty() && SSL_CTX_set_ciphersuites(c, ciphers.c_str()) != 1) {
        why = "the cipher list names no usable TLS 1.3 cipher suite";
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(c);
        // The error queue belongs to the thread; entries left in it could be taken for a failure
        // of a later, unrelated TLS call.
        ERR_clear_error();
        return nullptr;
    }
    // Each side presents its certificate and is judged by its key.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    SSL_CTX_set_cert_verify_callback(c, verifyPeer, const_cast<SslContext*>(self));
    // Nothing is resumed: every connection proves its key again.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    // With TLS 1.3 the no-ticket option alone still lets a server send stateful tickets; a count
    // of 0 stops those too.
    if (server) SSL_CTX_set_num_tickets(c, 0);
    return c;
}

}  // namespace

SslContext::SslContext() = default;

SslContext::~SslContext() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
}

int SslContext::initializeSsl(const std::string& dir, const std::string& cipherList, const std::string& localCluster,
                              std::string& why) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is refused as well.
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "The cluster key directory " + dir + " does not exist.";
        return -1;
    }
    if ((st.st_mode & 022) != 0) {
        why = "The cluster key directory " + dir + " can be written by group or others.";
        return -1;
    }
    std::string key_text, cert_text, file_why;
    for (auto [name, kind, text] : {std::tuple{SslSecurity::PrivateKeyFile, Kind::Private, &key_text},
                                    std::tuple{SslSecurity::CertificateFile, Kind::Public, &cert_text}}) {
        const std::string path = dir + "/" + name;
        if (!readKeyFile(path, kind, *text, file_why)) {
            why = "The file " + path + " cannot be used: " + file_why + ".";
            return -1;
        }
    }
    Owned<BIO> kb(memBio(key_text));
    Owned<EVP_PKEY> key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
    // The private key's text is not kept past this point.
    OPENSSL_cleanse(key_text.data(), key_text.size());
    Owned<BIO> cb(memBio(cert_text));
    Owned<X509> cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) {
        why = "The cluster key " + dir + "/" + SslSecurity::PrivateKeyFile + " is not a private key.";
        return -1;
    }
    if (!cert) {
        why = "The certificate " + dir + "/" + SslSecurity::CertificateFile + " is not a certificate.";
        return -1;
    }
    // Tested before the contexts are made, so that a mismatched pair gets a message that names the
    // certificate file.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        why = "The certificate " + dir + "/" + SslSecurity::CertificateFile + " does not match the cluster key.";
        return -1;
    }
    std::string ctx_why;
    SSL_CTX* server = makeCtx(true, cert.get(), key.get(), cipherList, this, ctx_why);
    SSL_CTX* client = server ? makeCtx(false, cert.get(), key.get(), cipherList, this, ctx_why) : nullptr;
    if (client == nullptr) {
        // client is also null when the server context failed; SSL_CTX_free accepts the null server
        // then.
        SSL_CTX_free(server);
        why = "The TLS set-up failed: " + ctx_why + ".";
        return -1;
    }
    // Nothing of the object changes before this point, so a failed call leaves an earlier set-up
    // working. Connections made from the old contexts hold their own references to them.
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
    server_ = server;
    client_ = client;
    dir_ = dir;
    local_cluster_ = localCluster;
    own_key_ = derOf(key.get());
    // Must follow the assignments above, as readKeys needs server_ and dir_. Its count is not
    // looked at: with no authorized keys the set-up still succeeds and this cluster's own key is
    // accepted.
    readKeys();
    return 0;
}

int SslContext::readKeys() {
    if (server_ == nullptr) return -1;
    // The set starts empty and replaces the old one even if the directory is absent or refused, so
    // keys accepted before are dropped then. A single bad file only leaves out its own key.
    auto set = std::make_shared<KeySet>();
    const std::string adir = dir_ + "/" + SslSecurity::AuthorizedKeysDir;
    struct stat st {};
    if (::lstat(adir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, "%s: There is no authorized keys directory %s; only this cluster's key is accepted.\n",
                 dprintf_command(), adir.c_str());
    } else if ((st.st_mode & 022) != 0 || st.st_uid != 0) {
        dprintfx(D_ALWAYS,
                 "%s: The authorized keys directory %s is not root's alone; no key is taken from it.\n",
                 dprintf_command(), adir.c_str());
    } else if (DIR* d = ::opendir(adir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            // The length test skips a file named just ".pem", which would leave an empty stem;
            // "east.pem" gives the cluster "east".
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0) names.push_back(n);
        }
        ::closedir(d);
        for (const std::string& n : names) {
            const std::string stem = n.substr(0, n.size() - 4);
            const std::string path = adir + "/" + n;
            if (!validStem(stem)) {
                dprintfx(D_ALWAYS, "%s: The authorized key %s is left out: its name is not a cluster name.\n",
                         dprintf_command(), path.c_str());
                continue;
            }
            std::string text, why;
            if (!readKeyFile(path, Kind::Public, text, why)) {
                dprintfx(D_ALWAYS, "%s: The authorized key %s is left out: %s.\n", dprintf_command(), path.c_str(),
                         why.c_str());
                continue;
            }
            Owned<BIO> b(memBio(text));
            Owned<EVP_PKEY> k(b ? PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr) : nullptr);
            ERR_clear_error();
            const std::string der = k ? derOf(k.get()) : std::string();
            if (der.empty()) {
                dprintfx(D_ALWAYS, "%s: The authorized key %s is left out: it is not a public key.\n",
                         dprintf_command(), path.c_str());
                continue;
            }
            (*set)[der] = stem;
        }
    }
    // Counts distinct keys: two files with the same key make one entry, under the name read last.
    const int n = static_cast<int>(set->size());
    // The files were read without the lock, so handshakes wait only for the pointer swap.
    std::lock_guard<std::mutex> g(lock_);
    keys_ = std::move(set);
    return n;
}

// The returned pointer keeps its set alive, so a lookup can finish on the old set after readKeys
// has swapped in a new one.
std::shared_ptr<const SslContext::KeySet> SslContext::keys() const {
    std::lock_guard<std::mutex> g(lock_);
    return keys_;
}

std::string SslContext::clusterOf(X509* peerCert) const {
    EVP_PKEY* k = X509_get0_pubkey(peerCert);
    if (k == nullptr) return std::string();
    const std::string der = derOf(k);
    if (der.empty()) return std::string();
    // The own key is compared first, so a file in the authorized directory that holds it cannot
    // give it another name.
    if (der == own_key_) return local_cluster_;
    std::shared_ptr<const KeySet> set = keys();
    if (!set) return std::string();
    auto it = set->find(der);
    return it == set->end() ? std::string() : it->second;
}

// The caller owns the object and releases it with SSL_free. An SslPeer has to be set as its app
// data before the handshake if verifyPeer is to compare the expected cluster.
SSL* SslContext::newServer() const { return server_ ? SSL_new(server_) : nullptr; }
SSL* SslContext::newClient() const { return client_ ? SSL_new(client_) : nullptr; }
