// The configuration segment: a round trip through a written segment, its
// modes, the replacement of a segment too small, abandoned writes, what
// verifyShm refuses, the keys and the generation search, and the listing of
// the node's segments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ShmSandbox.h"
#include "config/QvConfig.h"
#include "config/QvConfigStats.h"
#include "config/QvShmConfig.h"
#include "config/parser/MasterConfigData.h"
#include "security/tests/ChildAs.h"
#include "util/QvError.h"

namespace {

using shmtest::ShmSandbox;

using shmtest::Buffers;
using shmtest::kTypes;
using shmtest::text;

// Masks with 0777 because the mode field of ipc_perm can carry segment status flags as well. If
// getShmPerm fails, perm stays zeroed and the result is 0, which matches neither 0700 nor 0744, so
// the caller's comparison fails too.
unsigned modeOf(QvShmConfig& shm) {
    ipc_perm perm{};
    EXPECT_EQ(shm.getShmPerm(perm), 0);
    return perm.mode & 0777u;
}

// The configurator's write: lock, attach, statistics, six buffers, 0744.
void writeSegment(int key, QvConfigStats& stats, Buffers& buffers) {
    // An ASSERT that fails in this helper returns from the helper only; the calling test goes on.
    // The lock must end with shm at the closing brace, since tests lock the same key again after
    // this returns.
    QvShmConfig shm(key, QvShmConfig::SHM_WRITE);
    ASSERT_EQ(shm.lock(), 0);
    ASSERT_EQ(shm.attachShm(), 0);
    ASSERT_TRUE(shm.verifyShm());
    // Comes before the buffers and is given all six of them, because this call may swap the
    // segment for a larger one. Buffers written earlier would have gone into the segment that was
    // replaced.
    ASSERT_EQ(shm.updateConfigSourceData(&stats, buffers.list), 0);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(shm.writeBuffer(buffers.list[i], kTypes[i]), 0);
    // Closes the write as well as opening the mode. Without this last call readers are refused the
    // contents, even when all six buffers are in place.
    ASSERT_EQ(shm.setShmMode(0744), 0);
}

TEST(ShmSegment, RoundTripWithModesStatisticsAndSixBuffers) {
    ShmSandbox box;
    const int key = box.key(1);
    {
        // The master file gets known content before the statistics are taken, so the append at the
        // end of the test is a real difference from what was recorded.
        std::FILE* f = std::fopen(box.master_file.c_str(), "w");
        std::fputs("QuarvConfig = /x\n", f);
        std::fclose(f);
    }
    QvConfigStats stats(QvConfigStats::FILE_STATS);
    stats.setMasterFile(box.master_file.c_str());
    // A listed file that does not exist is recorded with size -1. It is the second of the two
    // paths, hence index 1 in the checks below.
    std::string absent = box.dir;
    absent += "/absent";
    stats.addFile(absent.c_str());
    // Needs more than 32 bits (the largest 32-bit value is 4294967295), so a stamp cut short on
    // its way through the segment would not compare equal.
    stats._db_stamp = 1234567890123LL;
    Buffers buffers("first", 40);

    {
        // The writer lives in its own block: its lock has to be given up before the reader below
        // asks for it.
        QvShmConfig shm(key, QvShmConfig::SHM_WRITE);
        ASSERT_EQ(shm.lock(), 0);
        ASSERT_EQ(shm.attachShm(), 0);
        EXPECT_TRUE(shm.wasCreated());
        EXPECT_TRUE(shm.verifyShm());
        EXPECT_EQ(modeOf(shm), 0700u);  // created, not yet written
        ASSERT_EQ(shm.updateConfigSourceData(&stats, buffers.list), 0);
        for (int i = 0; i < 6; ++i) ASSERT_EQ(shm.writeBuffer(buffers.list[i], kTypes[i]), 0);
        // Six finished buffers do not open the segment to others; only setShmMode moves it from
        // 0700 to 0744.
        EXPECT_EQ(modeOf(shm), 0700u);
        ASSERT_EQ(shm.setShmMode(0744), 0);
        EXPECT_EQ(modeOf(shm), 0744u);
    }

    QvShmConfig reader(key, QvShmConfig::SHM_READ);
    ASSERT_EQ(reader.attachShm(), 0);
    EXPECT_FALSE(reader.wasCreated());
    EXPECT_TRUE(reader.verifyShm());
    ASSERT_EQ(reader.lock(QvShmConfig::ReadWaitMs), 0);
    QvShmImage image;
    ASSERT_EQ(reader.copyOut(image), 0);
    EXPECT_TRUE(image.complete());
    EXPECT_EQ(image.writeSequence(), 2u);  // one write, closed
    for (int i = 0; i < 6; ++i) {
        datum got;
        ASSERT_EQ(image.findBuffer(kTypes[i], got), 1) << i;
        EXPECT_EQ(text(got), text(buffers.list[i])) << i;
        // What findBuffer hands out belongs to the caller, so every buffer found is freed here.
        std::free(got.dptr);
    }
    datum none;
    // A type that was never written gives 0 and a null dptr, so there is nothing to free. That is
    // a different answer from the -1 of a failed read.
    EXPECT_EQ(image.findBuffer(QV_MachineType, none), 0);
    EXPECT_EQ(none.dptr, nullptr);

    QvConfigStats back;
    ASSERT_EQ(image.sourceData(back), 1);
    EXPECT_EQ(back._kind, QvConfigStats::FILE_STATS);
    EXPECT_EQ(std::string(back._master_file.c_str()), box.master_file);
    ASSERT_EQ(back._paths.size(), 2);
    EXPECT_EQ(back._sizes[1], -1);
    EXPECT_EQ(back._db_stamp, 1234567890123LL);
    EXPECT_FALSE(back.differsFrom(stats));
    // Unlike differsFrom, which compares two records, these two compare the record with the files
    // as they are now. The absent file is still absent, and that counts as unchanged.
    EXPECT_FALSE(back.isMasterFileChanged());
    EXPECT_FALSE(back.anyFileChanged());
    {
        // The append makes the file 10 bytes longer, so it differs in size even where the
        // timestamp is too coarse to move.
        std::FILE* f = std::fopen(box.master_file.c_str(), "a");
        std::fputs("# changed\n", f);
        std::fclose(f);
    }
    EXPECT_TRUE(back.isMasterFileChanged());
}

// A System V segment cannot grow. More room means removing the old one and creating another under
// the same key, while processes still attached to the old one keep its memory until they detach.
TEST(ShmSegment, TooSmallIsReplacedUnderTheSameKeyAndOldReadersKeepTheirs) {
    ShmSandbox box;
    const int key = box.key(2);
    QvConfigStats stats(QvConfigStats::SERVER_STATS);
    Buffers small("small", 40);
    writeSegment(key, stats, small);

    // Has to attach before the replacement; afterwards the key leads to the new segment only.
    QvShmConfig old_reader(key, QvShmConfig::SHM_READ);
    ASSERT_EQ(old_reader.attachShm(), 0);
    const int old_id = old_reader.shmId();
    const size_t old_size = old_reader.segmentSize();

    // Sized from the old segment rather than by a fixed number, so the data outgrows it whatever
    // size the first write chose.
    Buffers big("big", old_size);  // six of them cannot fit
    {
        QvShmConfig shm(key, QvShmConfig::SHM_WRITE);
        ASSERT_EQ(shm.lock(), 0);
        ASSERT_EQ(shm.attachShm(), 0);
        // Attaching still finds the old segment. The replacement happens in
        // updateConfigSourceData, the first call that knows how much room the buffers need.
        ASSERT_EQ(shm.shmId(), old_id);
        ASSERT_EQ(shm.updateConfigSourceData(&stats, big.list), 0);
        EXPECT_NE(shm.shmId(), old_id);
        EXPECT_EQ(modeOf(shm), 0700u);  // a new segment until written
        for (int i = 0; i < 6; ++i) ASSERT_EQ(shm.writeBuffer(big.list[i], kTypes[i]), 0);
        ASSERT_EQ(shm.setShmMode(0744), 0);
    }

    QvShmImage kept;
    ASSERT_EQ(old_reader.copyOut(kept, 0), 0);
    datum got;
    ASSERT_EQ(kept.findBuffer(QV_GroupType, got), 1);
    // list[2] goes with QV_GroupType and list[5] with QV_ClusterType, since the writer pairs
    // list[i] with kTypes[i].
    EXPECT_EQ(text(got), text(small.list[2]));
    std::free(got.dptr);

    QvShmConfig reader(key, QvShmConfig::SHM_READ);
    ASSERT_EQ(reader.attachShm(), 0);
    EXPECT_NE(reader.shmId(), old_id);
    // Strictly greater, because the header and statistics take room on top of the six buffers.
    EXPECT_GT(reader.segmentSize(), 6 * old_size);
    ASSERT_EQ(reader.readBuffer(QV_ClusterType, got), 1);
    EXPECT_EQ(text(got), text(big.list[5]));
    std::free(got.dptr);

    // The detach must come before the listing: a removed segment stays in the kernel's table as
    // long as one process is attached to it.
    old_reader.detachShm();
    int with_key = 0;
    for (const auto& s : QvShmConfig::listSegments()) {
        EXPECT_NE(s.shmid, old_id);  // gone with its last reader
        if (s.key == key) ++with_key;
    }
    EXPECT_EQ(with_key, 1);
}

TEST(ShmSegment, AWriteNotClosedLeavesNoCompleteSegment) {
    ShmSandbox box;
    const int key = box.key(3);
    QvConfigStats stats(QvConfigStats::FILE_STATS);
    Buffers first("first", 40), second("second", 40);
    writeSegment(key, stats, first);
    {
        QvShmConfig shm(key, QvShmConfig::SHM_WRITE);
        ASSERT_EQ(shm.lock(), 0);
        ASSERT_EQ(shm.attachShm(), 0);
        ASSERT_EQ(shm.updateConfigSourceData(&stats, second.list), 0);
        // One buffer of six is new now, so the segment holds a mixture of the first and second
        // configuration.
        ASSERT_EQ(shm.writeBuffer(second.list[0], kTypes[0]), 0);
        // released without setShmMode: the write failed half-way
    }
    QvShmConfig reader(key, QvShmConfig::SHM_READ);
    ASSERT_EQ(reader.attachShm(), 0);
    EXPECT_TRUE(reader.verifyShm());  // still ours: the next writer takes it
    QvShmImage image;
    // The header still verifies but the write was never closed, so the copy is refused instead of
    // handing out a mixture of two configurations.
    EXPECT_EQ(reader.copyOut(image, 0), -1);
    EXPECT_EQ(errno, EBADMSG);
    datum got;
    // The result is -1 and not 0: a caller can tell a segment it cannot read from a type that is
    // absent. Nothing was handed out, so got is not freed.
    EXPECT_EQ(reader.readBuffer(QV_ClassType, got), -1);

    // The second configuration fits the existing segment, which is therefore rewritten in place.
    // That is why the reader sees it below without attaching again.
    writeSegment(key, stats, second);
    ASSERT_EQ(reader.copyOut(image, 0), 0);
    ASSERT_EQ(image.findBuffer(QV_ClusterType, got), 1);
    EXPECT_EQ(text(got), text(second.list[5]));
    std::free(got.dptr);
}

TEST(ShmSegment, VerifyRefusesWhatIsNotOurHeader) {
    ShmSandbox box;
    const int key = box.key(4);
    QvConfigStats stats(QvConfigStats::FILE_STATS);
    Buffers buffers("v", 40);
    writeSegment(key, stats, buffers);
    QvShmConfig reader(key, QvShmConfig::SHM_READ);
    ASSERT_EQ(reader.attachShm(), 0);
    QvShmImage image;
    ASSERT_EQ(reader.copyOut(image), 0);
    // The untouched image has to pass first; otherwise the refusals below would prove nothing
    // about the field each case spoils.
    ASSERT_TRUE(QvShmConfig::verifyImage(image.bytes.data(), image.bytes.size()));

    using H = QvShmConfig::Header;
    struct Case {
        const char* what;
        // Gets the copy's header and the size of the whole image, so a case can place a value
        // exactly at or just past the end.
        void (*spoil)(H&, size_t);
    };
    // Each case breaks one field. The wrapping length is 2^64 - 5: with an offset of 200 the sum
    // overflows to 195, which looks as if it lay inside the segment, so a plain check of offset +
    // length against the size would let it pass.
    const Case cases[] = {
        {"magic", [](H& h, size_t) { h.magic ^= 1; }},
        {"layout version", [](H& h, size_t) { h.layout_version = 2; }},
        {"protocol version", [](H& h, size_t) { h.protocol_version = 237; }},
        {"header size", [](H& h, size_t) { h.header_size += 8; }},
        {"used beyond the segment", [](H& h, size_t n) { h.used = n + 1; }},
        {"entry count", [](H& h, size_t) { h.entry_count = QvShmConfig::MaxBuffers + 1; }},
        {"negative entry count", [](H& h, size_t) { h.entry_count = -1; }},
        {"entry past the end", [](H& h, size_t n) { h.entries[3].offset = n; }},
        {"entry length wraps", [](H& h, size_t) { h.entries[0].length = ~0ULL - 4; }},
        {"entry inside the header", [](H& h, size_t) { h.entries[1].offset = 8; }},
        {"statistics past the end", [](H& h, size_t n) { h.stats_length = n; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that an earlier spoiled field cannot be the reason for a
        // later refusal.
        std::vector<char> copy = image.bytes;
        c.spoil(*reinterpret_cast<H*>(copy.data()), copy.size());
        EXPECT_FALSE(QvShmConfig::verifyImage(copy.data(), copy.size())) << c.what;
    }
    // One byte short of a header: the size must be checked before any field is read.
    EXPECT_FALSE(QvShmConfig::verifyImage(image.bytes.data(), sizeof(H) - 1));

    // Segments of other applications: too small for a header, or no header.
    const int tiny = box.key(5), plain = box.key(6);
    ASSERT_GE(box.foreign(tiny, 16), 0);
    ASSERT_GE(box.foreign(plain, 1 << 16), 0);
    // The answer has three values: 1 for ours, 0 for a segment of someone else, -1 for no segment
    // at the key. Used as a plain truth value, -1 would count as yes.
    EXPECT_EQ(QvShmConfig::isOurSegment(tiny), 0);
    EXPECT_EQ(QvShmConfig::isOurSegment(plain), 0);
    EXPECT_EQ(QvShmConfig::isOurSegment(key), 1);
    EXPECT_EQ(QvShmConfig::isOurSegment(box.key(7)), -1);  // none there
}

TEST(ShmSegment, ListingGivesTheNodesSegmentsWithoutTheKeptOne) {
    ShmSandbox box;
    const int ours = box.key(8), other = box.key(9), kept = box.key(10);
    QvConfigStats stats(QvConfigStats::FILE_STATS);
    Buffers buffers("l", 40);
    writeSegment(ours, stats, buffers);
    writeSegment(kept, stats, buffers);
    ASSERT_GE(box.foreign(other), 0);
    // IPC_PRIVATE gives a segment without a usable key; it shows up with key 0, and the listing is
    // expected to leave it out.
    const int private_id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(private_id, 0);

    QvShmConfig attached(ours, QvShmConfig::SHM_READ);
    ASSERT_EQ(attached.attachShm(), 0);
    bool saw_ours = false, saw_other = false;
    // The listing covers the whole node, so segments of unrelated programs may appear. The test
    // looks for its own keys and makes no claim about the total.
    for (const auto& s : QvShmConfig::listSegments(kept)) {
        EXPECT_NE(s.key, kept);
        EXPECT_NE(s.key, 0);
        EXPECT_NE(s.shmid, private_id);
        if (s.key == ours) {
            saw_ours = true;
            EXPECT_EQ(s.mode, 0744u);
            // Only the object attached above holds it; the writer's attachment ended when
            // writeSegment returned.
            EXPECT_EQ(s.nattch, 1);
            EXPECT_EQ(s.shmid, attached.shmId());
            EXPECT_EQ(QvShmConfig::isOurSegment(s.key), 1);
        }
        if (s.key == other) {
            saw_other = true;
            EXPECT_EQ(QvShmConfig::isOurSegment(s.key), 0);
        }
    }
    EXPECT_TRUE(saw_ours);
    EXPECT_TRUE(saw_other);
    bool saw_kept = false;
    // Without the argument the kept segment is listed, which shows that its absence above came
    // from the exclusion and not from a missing segment.
    for (const auto& s : QvShmConfig::listSegments())
        if (s.key == kept) saw_kept = true;
    EXPECT_TRUE(saw_kept);
    // No key leads to this segment, so it is removed by its id.
    shmctl(private_id, IPC_RMID, nullptr);
}

TEST(ShmKeys, GenerationsOfOnePathAreStableAndNeverReserved) {
    const char* paths[] = {"/etc/Quarv.cfg", "/tmp/a/Quarv.cfg", "", "/"};
    for (const char* p : paths) {
        const int one = QvConfig::generateShmKey(1, p);
        EXPECT_EQ(one, QvConfig::generateShmKey(1, p)) << p;
        for (int n = 0; n <= 255; ++n) {
            const int k = QvConfig::generateShmKey(n, p);
            // 0 is IPC_PRIVATE, which would create a new unnamed segment on every call, and -1 is
            // the usual failure value, so neither may come out as a key.
            EXPECT_NE(k, 0) << p << " " << n;
            EXPECT_NE(k, -1) << p << " " << n;
            // The generation is the low byte and the path decides the upper 24 bits. If generation
            // 1 of a path were 0x12345601, generation 255 would be 0x123456FF.
            EXPECT_EQ(k & 0xFF, n) << p;
            EXPECT_EQ(k & ~0xFF, one & ~0xFF) << p;
        }
    }
    // Holds for these two paths. With 24 bits for the path, two others can share their keys, so
    // different paths are no guarantee of different keys.
    EXPECT_NE(QvConfig::generateShmKey(1, "/etc/Quarv.cfg"), QvConfig::generateShmKey(1, "/tmp/a/Quarv.cfg"));
    setenv("QV_MASTER_CFG", "/tmp/a/Quarv.cfg", 1);
    // Without a path argument the key follows QV_MASTER_CFG. The variable is unset afterwards so
    // that it does not reach later tests.
    EXPECT_EQ(QvConfig::generateShmKey(3), QvConfig::generateShmKey(3, "/tmp/a/Quarv.cfg"));
    unsetenv("QV_MASTER_CFG");
}

TEST(ShmKeys, TheFirstKeyFollowsTheMasterRecord) {
    MasterConfigData master;
    master.shmkey_pathname = "/tmp/b/Quarv.cfg";
    const int generated = QvConfig::generateShmKey(1, "/tmp/b/Quarv.cfg");
    struct Case {
        int flags;
        int recorded;
        const char* env;  // null: unset
        int want;
    };
    // A nonzero recorded key wins, then the environment, then the generated key. The environment
    // counts only if the whole text is a nonzero number that fits an int: "-77" does, while "12x"
    // has a trailing letter and 99999999999 is above 2147483647, so both fall back to the
    // generated key.
    const Case cases[] = {
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 4242, "77", 4242},
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, "77", 77},
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, "-77", -77},
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, "0", generated},
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, "12x", generated},
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, "", generated},
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, "99999999999", generated},
        {MasterConfigData::SHM_KEY_IS_CONFIGURED, 0, nullptr, generated},
        {MasterConfigData::SOURCE_IS_FILES, 4242, "77", generated},  // no flag: neither is looked at
    };
    for (const Case& c : cases) {
        master._flags = c.flags;
        master.configured_shmkey = c.recorded;
        if (c.env != nullptr) {
            setenv("QUARV_SHM_KEY", c.env, 1);
        } else {
            unsetenv("QUARV_SHM_KEY");
        }
        // The environment is honoured for root only, so under another user the rows that set it
        // are passed over and only the unset row is checked.
        if (getuid() == 0 || c.env == nullptr) {
            EXPECT_EQ(QvConfig::chooseShmKey(master), c.want) << (c.env != nullptr ? c.env : "(unset)");
        }
    }
    // Another user's environment does not choose the key.
    if (getuid() == 0) {
        // The same input as the table's second row, where root gets 77; user 65534 must get the
        // generated key.
        setenv("QUARV_SHM_KEY", "77", 1);
        master._flags = MasterConfigData::SHM_KEY_IS_CONFIGURED;
        master.configured_shmkey = 0;
        const std::string got =
            runAs(65534, 65534, [&] { return std::to_string(QvConfig::chooseShmKey(master)); });
        EXPECT_EQ(got, std::to_string(generated));
    }
    unsetenv("QUARV_SHM_KEY");
}

TEST(ShmKeys, AForeignSegmentAtTheKeyMovesTheSearchToTheNextGeneration) {
    ShmSandbox box;
    ASSERT_GE(box.foreign(box.generation(1)), 0);
    int key = box.generation(1);
    bool changed = false;
    {
        // Updates key and changed in place and returns a locked object that the caller owns. The
        // block ends it, and with it the lock, before the second search below.
        std::unique_ptr<QvShmConfig> shm(QvConfig::findShmForWrite(key, changed, "refresh", box.master_file.c_str()));
        ASSERT_NE(shm, nullptr);
        EXPECT_TRUE(changed);
        EXPECT_EQ(key, box.generation(2));
        EXPECT_EQ(shm->key(), key);
        EXPECT_TRUE(shm->wasCreated());
        EXPECT_TRUE(shm->isLocked());
        EXPECT_TRUE(shm->verifyShm());
    }
    // The foreign key keeps no semaphore of ours; its segment is untouched.
    EXPECT_LT(semget(box.generation(1), 0, 0), 0);
    EXPECT_EQ(QvShmConfig::isOurSegment(box.generation(1)), 0);

    // The recorded key is ours now: found where it is.
    int again = key;
    std::unique_ptr<QvShmConfig> shm(QvConfig::findShmForWrite(again, changed, "refresh", box.master_file.c_str()));
    ASSERT_NE(shm, nullptr);
    EXPECT_FALSE(changed);
    EXPECT_EQ(again, key);
    // The segment outlives the object that created it, so the second search attaches to it and
    // creates nothing.
    EXPECT_FALSE(shm->wasCreated());
}

TEST(ShmKeys, TheSearchStopsAtGeneration255) {
    ShmSandbox box;
    // Occupies every generation but the last. That one stays free, so the final check can show
    // that the search gives up without taking it.
    for (int n = 1; n < QvConfig::MaxShmGeneration; ++n) ASSERT_GE(box.foreign(box.generation(n)), 0) << n;
    int key = box.generation(1);
    bool changed = false;
    testing::internal::CaptureStderr();
    std::string message;
    try {
        // Should the search succeed after all, the object is deleted and message stays empty, so
        // the comparison below fails.
        delete QvConfig::findShmForWrite(key, changed, "refresh", box.master_file.c_str());
    } catch (const QvError& e) {
        message = e.message().c_str();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "refresh: Reach the max retry count of generate shm key!");
    EXPECT_NE(err.find("Reach the max retry count of generate shm key!\n"), std::string::npos);
    EXPECT_EQ(key, box.generation(QvConfig::MaxShmGeneration - 1));  // the last one tried
    for (int n = 1; n <= QvConfig::MaxShmGeneration; ++n) {
        // With no IPC_CREAT, semget only looks up. A negative result means the search left no
        // semaphore behind at a key it had tried.
        EXPECT_LT(semget(box.generation(n), 0, 0), 0) << n;
        if (n < QvConfig::MaxShmGeneration) {
            EXPECT_EQ(QvShmConfig::isOurSegment(box.generation(n)), 0) << n;
        }
    }
    EXPECT_LT(shmget(box.generation(QvConfig::MaxShmGeneration), 0, 0), 0);
}

}  // namespace
