// The keyed store: replace and keep on store, fetch, delete, the key walk,
// and the files' permission bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dbm/Dbm4.h"

namespace {

// Points into s without copying. The temporaries in calls such as of("k1") live until the end of
// the full expression, which is long enough for the call.
datum of(const std::string& s) {
    datum d;
    d.dptr = const_cast<char*>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

std::string value(QvDbm* db, const std::string& key) {
    datum v = dbm_fetch4(db, of(key));
    // Copies at once, because the range holds only until the next call on the handle.
    return v.dptr != nullptr ? std::string(v.dptr, v.dsize) : std::string("<none>");
}

TEST(Dbm4, StoreFetchDeleteAndWalk) {
    char tmpl[] = "/tmp/dbm4-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/store";
    // With the mask cleared the files get exactly the mode asked for, 0600. The mask belongs to
    // the whole process, so it is put back right after the open.
    const mode_t old = umask(0);
    EXPECT_EQ(dbm_open4(path.c_str(), O_RDWR, 0600), nullptr) << "no file, no create";
    QvDbm* db = dbm_open4(path.c_str(), O_RDWR | O_CREAT, 0600);
    umask(old);
    ASSERT_NE(db, nullptr);
    // The explicit length keeps the zero byte; built from the literal alone, the string would stop
    // after "a".
    const std::string bin("a\0b", 3);
    EXPECT_EQ(dbm_store4(db, of("k1"), of("one"), 1), 0);
    EXPECT_EQ(dbm_store4(db, of("k1"), of("uno"), 1), 0) << "replaced";
    EXPECT_EQ(dbm_store4(db, of("k1"), of("eins"), 0), 1) << "kept";
    EXPECT_EQ(dbm_store4(db, of("k2"), of(bin), 1), 0);
    EXPECT_EQ(dbm_store4(db, of(""), of("x"), 1), -1) << "no empty key";
    EXPECT_EQ(value(db, "k1"), "uno");
    EXPECT_EQ(value(db, "k2"), bin);
    EXPECT_EQ(value(db, "k3"), "<none>");
    std::vector<std::string> keys;
    for (datum k = dbm_firstkey4(db); k.dptr != nullptr; k = dbm_nextkey4(db)) keys.emplace_back(k.dptr, k.dsize);
    // The walk follows the store's own order, not that of the keys, so they are sorted before
    // comparing.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(dbm_delete4(db, of("k1")), 0);
    EXPECT_EQ(dbm_delete4(db, of("k1")), -1);
    EXPECT_EQ(value(db, "k1"), "<none>");
    dbm_close4(db);
    for (const char* ext : {".dir", ".pag"}) {
        struct stat st;
        ASSERT_EQ(stat((path + ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
    }
    // Opened again so that the value has to come from the files and not from the first handle's
    // memory.
    db = dbm_open4(path.c_str(), O_RDONLY, 0600);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(value(db, "k2"), bin);
    dbm_close4(db);
    std::filesystem::remove_all(dir);
}

}  // namespace
