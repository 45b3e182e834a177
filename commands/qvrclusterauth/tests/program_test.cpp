// qvrclusterauth as a program: its options, and the cluster keys it makes
// under CLUSTER_AUTH_DIR.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrchgmstat/tests/AdminTestbed.h"
#include "commands/qvrclusterauth/QvrclusterauthMessages.h"
#include "security/SslSecurity.h"

namespace {

namespace fs = std::filesystem;

// Written out in full rather than built from the pieces, so a wrong order or blank in them shows
// up as a difference.
const std::string Usage = "Usage: qvrclusterauth { -? | -H | -v | -k }\n";

// Gives each test a scratch configuration whose key directory is named but not yet made, so its
// existence afterwards tells whether a run created it.
class Qvrclusterauth : public ::testing::Test {
protected:
    void SetUp() override {
        bed.setUp();
        keys = bed.dir + "/keys";
        bed.configure({{"CLUSTER_AUTH_DIR", keys}});
    }
    void TearDown() override { bed.tearDown(); }

    admtest::Testbed bed{QV_QVRCLUSTERAUTH, "qvrclusterauth"};
    std::string keys;
};

TEST_F(Qvrclusterauth, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr);
    cmdtest::expectCatalogHolds(path, QvrclusterauthMsg::All);
}

// Covers the runs that must end before key generation, with their exact output. A -? anywhere wins
// over -k, and -H wins when getopt meets it first.
TEST_F(Qvrclusterauth, OptionsMakeNoKeys) {
    const std::string help =
        Usage +
        "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
        " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating system used to build the command.\n\n -k  Creates a public and private key, a security "
        "certificate,\n     and a directory for authorized keys.\n\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } const cases[] = {
        {{"-?"}, 0, Usage},        {{"-k", "-?"}, 0, Usage}, {{"-k", "-?x"}, 0, Usage}, {{"-H"}, 0, help},
        {{"-H", "-k"}, 0, help},   {{}, 1, Usage},          {{"-k", "-k"}, 1, Usage},  {{"-kk"}, 1, Usage},
        {{"-x"}, 1, Usage},        {{"-k", "more"}, 1, Usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(admtest::shown(c.args));
        const cfgtest::Result r = bed.run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    const cfgtest::Result v = bed.run({"-v"});
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.out.rfind("qvrclusterauth ", 0), 0u) << v.out;
    // Checked once after all the runs: a single one that reached key generation would have left
    // the directory behind.
    EXPECT_FALSE(fs::exists(keys));
}

std::string contents(const std::string& path) { return cfgtest::readFile(path); }

// Checks the files of a first run with OpenSSL directly, then runs the command again and compares
// the contents.
TEST_F(Qvrclusterauth, MakesTheKeyLayoutOnceAndNeverReplacesTheKey) {
    cfgtest::Result r = bed.run({"-k"});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "The cluster keys were created in " + keys + ".\n");

    struct stat st {};
    const std::string key = keys + "/" + SslSecurity::PrivateKeyFile;
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so the key must be
    // readable and writable by its owner and nobody else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(fs::is_directory(keys + "/" + SslSecurity::AuthorizedKeysDir));

    // The certificate is the key's own, signed by it, for this cluster; the
    // public file holds the same key.
    FILE* f = std::fopen(key.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // No passphrase callback is given, as the key is expected to be stored unencrypted.
    EVP_PKEY* priv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen((keys + "/" + SslSecurity::CertificateFile).c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen((keys + "/" + SslSecurity::PublicKeyFile).c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* pub = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(pub, nullptr);
    // Compared with 1 because EVP_PKEY_eq() can also return negative values, which would pass as
    // true.
    EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
    // Checks the certificate's signature against the key itself, which shows that it is
    // self-signed.
    EXPECT_EQ(X509_verify(cert, priv), 1);
    // Zeroed so that a certificate without a common name leaves an empty text and fails the
    // comparison.
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    // The same name as the cluster stanza that configure() writes by default.
    EXPECT_STREQ(cn, "qv_cluster");
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
    X509_free(cert);

    // A second run changes nothing.
    const std::string before = contents(key), cert_before = contents(keys + "/" + SslSecurity::CertificateFile);
    r = bed.run({"-k"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("exists already"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(contents(key), before);
    EXPECT_EQ(contents(keys + "/" + SslSecurity::CertificateFile), cert_before);
}

// Three refusals in turn: a user other than root, a key path that is already taken, and a
// configuration without a key directory.
TEST_F(Qvrclusterauth, RefusedWithoutRootADirectoryOrAPlaceOfItsOwn) {
    // mkdtemp() makes the directory for its owner only. It is opened so that the other user can
    // reach the configuration and is refused for its uid, not for a file it cannot read.
    fs::permissions(bed.dir, fs::perms::all);
    cfgtest::Result r = bed.run({"-k"}, 65534);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Only root may make the cluster keys.\n") << r.err;
    EXPECT_FALSE(fs::exists(keys));

    // A link in the key's place is not followed, and its target not made.
    fs::create_directories(keys);
    // The link's target does not exist, so a check that followed the link would find the place
    // free and create the key at the target.
    fs::create_symlink(bed.dir + "/elsewhere", keys + "/" + SslSecurity::PrivateKeyFile);
    r = bed.run({"-k"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("exists already"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(bed.dir + "/elsewhere"));

    // Writes the configuration again without CLUSTER_AUTH_DIR; the next child reads the new file.
    bed.configure({});
    r = bed.run({"-k"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "CLUSTER_AUTH_DIR is not set in the configuration.\n");
}

}  // namespace
