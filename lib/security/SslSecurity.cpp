/*
 * Makes a cluster's RSA key pair and self-signed certificate and writes them under one directory.
 * makeClusterKeys checks the caller and the path, prepares the directories, and builds all three
 * PEM texts in memory before it creates a key file. The private key is created first and
 * exclusively, and its presence blocks a later run; it is removed again if the public key or
 * certificate cannot be written. Helpers report failure by false or a null pointer, and the file
 * helpers also set why.
 */
#include "security/SslSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace SslSecurity {

namespace {

constexpr int KeyBits = 3072;

// One deleter with an overload per OpenSSL type, so Owned<T> picks the matching release function
// at compile time.
struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string sysError(const char* what, const std::string& path) {
    std::string s = what;
    s += " ";
    s += path;
    s += ": ";
    s += std::strerror(errno);
    s += ".\n";
    return s;
}

// A directory, made when missing; never a link.
bool ensureDir(const std::string& path, std::string& why) {
    // EEXIST is no failure yet: the lstat below decides whether what exists is a directory. An
    // existing directory keeps its mode.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        why = sysError("Cannot make the directory", path);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "The path ";
        why += path;
        why += " is not a directory.\n";
        return false;
    }
    return true;
}

// The PEM text a writer leaves in a memory BIO.
template <class W>
bool pemOf(W write, std::string& out) {
    Owned<BIO> b(BIO_new(BIO_s_mem()));
    if (!b || write(b.get()) != 1) return false;
    // data will point into the BIO's own buffer, so the text has to be copied out before b is
    // released.
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    if (n <= 0) return false;
    out.assign(data, static_cast<size_t>(n));
    return true;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    // write may take only part of the text, so done marks where the next call resumes; an
    // interrupted call is simply repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // The text is flushed to disk before the caller goes on, in writePublic before the rename
    // makes it visible.
    return ::fsync(fd) == 0;
}

// A public file: written to a temporary file beside it and renamed over it.
bool writePublic(const std::string& path, const std::string& text, std::string& why) {
    // A leftover from an interrupted run would make the exclusive open fail, so it is unlinked
    // first. Staying in the same directory keeps the rename within one file system.
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = sysError("Cannot create", tmp);
        return false;
    }
    // The umask cuts the mode given to open: under 077 the file starts as 0600, and fchmod brings
    // it to 0644.
    const bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text);
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        why = sysError("Cannot write", path);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

Owned<EVP_PKEY> makeKey() {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), KeyBits) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return nullptr;
    // The generated key passes to the caller; the context is released on every path.
    return Owned<EVP_PKEY>(key);
}

// Fills in the certificate and signs it with the key whose public half it carries. Signing has to
// stay last, because the signature covers the fields set before it.
Owned<X509> selfSigned(EVP_PKEY* key, const std::string& cluster) {
    Owned<X509> x(X509_new());
    if (!x) return nullptr;
    unsigned char serial[8];
    // The version field counts from zero, so 2 means X.509 version 3.
    if (X509_set_version(x.get(), 2) != 1) return nullptr;
    // A serial that differs between two keys of the same cluster.
    const EVP_MD* md = EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    std::string pub;
    if (!pemOf([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key); }, pub) ||
        EVP_Digest(pub.data(), pub.size(), digest, &dlen, md, nullptr) != 1)
        return nullptr;
    // The serial is the first eight bytes of the SHA-256 of the public key's PEM text, so the same
    // key yields the same serial.
    std::memcpy(serial, digest, sizeof serial);
    // Clearing the top bit (0xff becomes 0x7f) keeps the positive number within eight bytes in
    // DER, which would otherwise need a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
    BN_free(bn);
    if (!serial_ok) return nullptr;
    if (X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * CertificateDays) == nullptr ||
        X509_set_pubkey(x.get(), key) != 1)
        return nullptr;
    X509_NAME* name = X509_get_subject_name(x.get());
    // X.509 limits a common name to 64 characters, and OpenSSL refuses a longer one; an empty
    // cluster name gets a fixed substitute.
    const std::string cn = cluster.empty() ? std::string("cluster") : cluster.substr(0, 64);
    // The issuer is set to the subject's own name, which makes the certificate self-signed in
    // form. X509_sign returns the signature's length, hence the test for <= 0 rather than != 1.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1 || X509_sign(x.get(), key, md) <= 0)
        return nullptr;
    return x;
}

}  // namespace

int makeClusterKeys(const std::string& dir, const std::string& cluster, std::string& why) {
    if (::geteuid() != 0) {
        why = "Only root may make the cluster keys.\n";
        return -1;
    }
    if (dir.empty() || dir[0] != '/') {
        why = "The cluster key directory must be an absolute path.\n";
        return -1;
    }
    const std::string key_path = dir + "/" + PrivateKeyFile;
    if (!ensureDir(dir, why) || !ensureDir(dir + "/" + AuthorizedKeysDir, why)) return -1;
    struct stat st {};
    // This early look spares the costly key generation when a key is present; the exclusive open
    // further down settles the case of two runs at once.
    if (::lstat(key_path.c_str(), &st) == 0) {
        why = "The cluster key ";
        why += key_path;
        why += " exists already; it is not replaced.\n";
        return -1;
    }

    Owned<EVP_PKEY> key = makeKey();
    if (!key) {
        why = "The cluster key cannot be made.\n";
        return -1;
    }
    std::string priv, pub, cert;
    Owned<X509> x = selfSigned(key.get(), cluster);
    // The null cipher leaves the private key's PEM text unencrypted, so the file's owner and mode
    // are what guard it.
    if (!x || !pemOf([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
                     priv) ||
        !pemOf([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); }, pub) ||
        !pemOf([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); }, cert)) {
        why = "The cluster key or its certificate cannot be written out.\n";
        return -1;
    }

    // Exclusively: a key that appeared meanwhile stays as it is.
    const int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            why = "The cluster key ";
            why += key_path;
            why += " exists already; it is not replaced.\n";
        } else {
            why = sysError("Cannot create", key_path);
        }
        return -1;
    }
    // Owner and mode are set through the descriptor before any key byte is written, so the umask
    // or a set-group-ID directory does not decide them.
    bool ok = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0600) == 0 && writeAll(fd, priv);
    ::close(fd);
    if (!ok) {
        why = sysError("Cannot write", key_path);
        ::unlink(key_path.c_str());
        return -1;
    }
    // These two replace existing files of the same name, so a rerun after a failure here
    // overwrites what the first run left.
    if (!writePublic(dir + "/" + PublicKeyFile, pub, why) || !writePublic(dir + "/" + CertificateFile, cert, why)) {
        // Without its public half and certificate the key is of no use; a
        // later run makes all three.
        ::unlink(key_path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace SslSecurity
