// Names and addresses through the project hosts file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fwork/HostResolver.h"

namespace {

// Checks HostResolver's look-ups in both directions against a hosts file that each test gets in a
// temporary directory of its own. SetUp writes the file and names it in QV_HOSTS_FILE; TearDown
// clears that variable and the local node name, because both belong to the process and would reach
// the next test. Addresses built by v4 go into nameOf, while the results of addressOf are turned
// back into text by numeric for comparison. Some tests then rewrite, replace or switch the file to
// see whether the resolver follows.
class HostsFile : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/fwork-hosts-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/hosts";
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // any look-up. The lines mix blanks and tabs and include a trailing comment, an empty
        // line, an address without a name and an IPv6 entry.
        std::ofstream(path_) << "# simulated nodes\n"
                                "127.0.0.2   nodea.test nodea   # first\n"
                                "127.0.0.3\tnodeb.test\tnodeb\n"
                                "\n"
                                "127.0.0.4\n"
                                "::1 v6node\n";
        setenv("QV_HOSTS_FILE", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_HOSTS_FILE");
        std::remove(path_.c_str());
        // rmdir removes only an empty directory, so a test that adds another file there has to
        // delete it itself.
        rmdir(dir_.c_str());
        HostResolver::setLocalName(nullptr);
    }
    static sockaddr_in v4(const char* text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(HostsFile, AddressToName) {
    struct Case {
        const char* address;
        const char* name;
    } cases[] = {{"127.0.0.2", "nodea.test"}, {"127.0.0.3", "nodeb.test"}};
    for (const Case& c : cases) {
        sockaddr_in a = v4(c.address);
        EXPECT_STREQ(HostResolver::nameOf(reinterpret_cast<sockaddr*>(&a), sizeof a).data(), c.name) << c.address;
    }
    // numeric leaves names aside, even for an address the file does name.
    sockaddr_in a = v4("127.0.0.3");
    EXPECT_STREQ(HostResolver::numeric(reinterpret_cast<sockaddr*>(&a), sizeof a).data(), "127.0.0.3");
}

// Covers a second name on a line, letters in another case, a family left open, a numeric address
// that the file does not list, and IPv6. An empty name has to fail.
TEST_F(HostsFile, NameToAddress) {
    struct Case {
        const char* name;
        int family;
        const char* address;  // null: no address
    } cases[] = {
        {"nodea", AF_INET, "127.0.0.2"},
        {"NodeB.test", AF_INET, "127.0.0.3"},
        {"nodeb", AF_UNSPEC, "127.0.0.3"},
        {"127.0.0.9", AF_INET, "127.0.0.9"},
        {"v6node", AF_INET6, "::1"},
        {"", AF_INET, nullptr},
    };
    for (const Case& c : cases) {
        sockaddr_storage a;
        socklen_t len;
        // Returns 0 on success and anything else on failure; a and len are read only after a 0.
        int rc = HostResolver::addressOf(c.name, c.family, a, len);
        if (c.address == nullptr) {
            EXPECT_NE(rc, 0) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_STREQ(HostResolver::numeric(reinterpret_cast<sockaddr*>(&a), len).data(), c.address) << c.name;
    }
}

// Line ends "\r\n", a comment against a word, leading blanks and a last
// line without its end read as the plain lines do.
TEST_F(HostsFile, LineFormsReadAsPlainLines) {
    const std::string other = dir_ + "/hosts-forms";
    // crlf is the last word of its line, so it is found only if the carriage return is not taken
    // as part of the name.
    std::ofstream(other) << "127.0.0.5 crlf.test crlf\r\n"
                            "  \t127.0.0.6 near.test#comment words\n"
                            "#127.0.0.7 commented\n"
                            "127.0.0.8 last.test";
    // Points the variable at the second file after SetUp had named the first, so the resolver has
    // to follow its current value.
    setenv("QV_HOSTS_FILE", other.c_str(), 1);
    struct Case {
        const char* name;
        const char* address;  // null: no address
    } cases[] = {
        {"crlf", "127.0.0.5"},    {"crlf.test", "127.0.0.5"}, {"near.test", "127.0.0.6"},
        {"comment", nullptr},     {"words", nullptr},         {"commented", nullptr},
        {"last", "127.0.0.8"},
    };
    for (const Case& c : cases) {
        sockaddr_storage a;
        socklen_t len;
        int rc = HostResolver::addressOf(c.name, AF_INET, a, len);
        if (c.address == nullptr) {
            EXPECT_NE(rc, 0) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_STREQ(HostResolver::numeric(reinterpret_cast<sockaddr*>(&a), len).data(), c.address) << c.name;
    }
    sockaddr_in a = v4("127.0.0.5");
    EXPECT_STREQ(HostResolver::nameOf(reinterpret_cast<sockaddr*>(&a), sizeof a).data(), "crlf.test");
    // TearDown knows only the first file, and its rmdir would fail with this one still in the
    // directory.
    std::remove(other.c_str());
}

// /etc/hosts knows localhost and 127.0.0.1; the file alone does not. A name
// the file lacks fails and an address it lacks stays numeric, with the file
// named or with the resolver refused outright.
TEST_F(HostsFile, WhatTheFileLacksNeverReachesTheSystemResolver) {
    const char* was = std::getenv(HostResolver::NoResolverVariable);
    // Copied, because the setenv and unsetenv calls below may invalidate the pointer from getenv.
    // An unset and an empty variable both become an empty string here and are both unset at the
    // end.
    const std::string refused = was ? was : "";
    // The round with the file has to come first, since the second one unsets QV_HOSTS_FILE for the
    // rest of the test.
    for (bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "hosts file" : "QV_NO_RESOLVER");
        if (!with_file) {
            unsetenv("QV_HOSTS_FILE");
            setenv(HostResolver::NoResolverVariable, "1", 1);
        }
        sockaddr_storage a;
        socklen_t len;
        EXPECT_NE(HostResolver::addressOf("localhost", AF_INET, a, len), 0);
        EXPECT_EQ(HostResolver::addressOf("127.0.0.1", AF_INET, a, len), 0) << "numeric needs no look-up";
        sockaddr_in lo = v4("127.0.0.1");
        EXPECT_STREQ(HostResolver::nameOf(reinterpret_cast<sockaddr*>(&lo), sizeof lo).data(), "127.0.0.1");
    }
    if (refused.empty())
        unsetenv(HostResolver::NoResolverVariable);
    else
        setenv(HostResolver::NoResolverVariable, refused.c_str(), 1);
}

// The file is kept as an index: look-ups of a file that has been quiet read
// nothing, and any change of its size, time or inode brings one new read.
TEST_F(HostsFile, IndexReadAgainOnlyWhenTheFileChanges) {
    namespace fs = std::filesystem;
    auto age = [&](std::chrono::seconds back) { fs::last_write_time(path_, fs::file_time_type::clock::now() - back); };
    auto nameOfB = [] {
        sockaddr_in a = v4("127.0.0.3");
        return std::string(HostResolver::nameOf(reinterpret_cast<sockaddr*>(&a), sizeof a).data());
    };
    // SetUp has only just written the file, so its time is moved an hour back to make it count as
    // quiet. The look-up that follows builds the index before the reads are counted.
    age(std::chrono::hours(1));
    nameOfB();
    long before = HostResolver::hostsFileReads();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(nameOfB(), "nodeb.test");
    sockaddr_storage a;
    socklen_t len;
    EXPECT_EQ(HostResolver::addressOf("nodea", AF_INET, a, len), 0);
    EXPECT_EQ(HostResolver::hostsFileReads(), before) << "a quiet file is not read again";

    // The order matters, as each entry differs from the one before in one property. The first
    // shrinks SetUp's file to 21 bytes and keeps its time; the second is also 21 bytes but dated
    // half an hour back; the third keeps size and time and changes only the inode.
    struct Change {
        const char* what;
        const char* text;  // written in place, or by rename when by_rename
        bool by_rename;
        std::chrono::seconds back;
        const char* name;
    } changes[] = {
        {"other size, same time", "127.0.0.3 noded.test\n", false, std::chrono::seconds(0), "noded.test"},
        {"same size, other time", "127.0.0.3 nodec.test\n", false, std::chrono::seconds(1800), "nodec.test"},
        {"other inode, same size and time", "127.0.0.3 nodee.test\n", true, std::chrono::seconds(0), "nodee.test"},
    };
    for (const Change& c : changes) {
        if (c.by_rename) {
            std::string fresh = path_ + ".new";
            std::ofstream(fresh) << c.text;
            // The old time is copied before the rename, which keeps it. Both files exist at that
            // moment, so their inodes differ.
            fs::last_write_time(fresh, fs::last_write_time(path_));
            fs::rename(fresh, path_);
        } else {
            // Read before the rewrite, which would change it. The words "same time" in what decide
            // whether it is put back, so that text is more than a label.
            auto kept = fs::last_write_time(path_);
            std::ofstream(path_, std::ios::trunc) << c.text;
            if (std::string(c.what).find("same time") != std::string::npos) fs::last_write_time(path_, kept);
            else age(c.back);
        }
        long reads = HostResolver::hostsFileReads();
        EXPECT_EQ(nameOfB(), c.name) << c.what;
        // The second look-up has to be served from the new index: two calls, but one more read.
        EXPECT_EQ(nameOfB(), c.name) << c.what;
        EXPECT_EQ(HostResolver::hostsFileReads(), reads + 1) << c.what;
    }
    fs::remove(path_);
    // Finding the file gone also counts as one read, after which the address stays numeric.
    long reads = HostResolver::hostsFileReads();
    EXPECT_EQ(nameOfB(), "127.0.0.3") << "a removed file names nothing";
    EXPECT_EQ(HostResolver::hostsFileReads(), reads + 1);
}

TEST_F(HostsFile, LocalNodeAddress) {
    sockaddr_storage a;
    socklen_t len;
    // Has to run before setLocalName; it relies on TearDown having cleared any name set by an
    // earlier test.
    EXPECT_NE(HostResolver::localAddress(AF_INET, a, len), 0) << "no node name set";
    HostResolver::setLocalName("nodeb");
    EXPECT_STREQ(HostResolver::localName().data(), "nodeb");
    ASSERT_EQ(HostResolver::localAddress(AF_INET, a, len), 0);
    EXPECT_STREQ(HostResolver::numeric(reinterpret_cast<sockaddr*>(&a), len).data(), "127.0.0.3");
    HostResolver::setLocalName(nullptr);
    EXPECT_FALSE(HostResolver::localName().empty()) << "the system's name";
}

}  // namespace
