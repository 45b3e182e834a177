// The segment's lock and write sequence between processes: a writer killed
// while it holds the lock blocks nobody, eight writers at once leave one
// valid segment that no reader ever sees half-written, and a reader that may
// not take the lock copies under the write sequence.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ShmSandbox.h"
#include "config/QvConfigStats.h"
#include "config/QvShmConfig.h"
#include "security/tests/ChildAs.h"

namespace {

using shmtest::ShmSandbox;

using shmtest::Buffers;
using shmtest::kTypes;

std::string tagOf(int who) {
    std::string tag = "w";
    tag += std::to_string(who);
    return tag;
}
size_t sizeOf(int who) { return 2000 + static_cast<size_t>(who) * 9000; }

// A whole write as the configurator does it; 0 when every step worked.
int writeAs(int key, int who, int wait_ms = -1) {
    QvShmConfig shm(key, QvShmConfig::SHM_WRITE);
    if (shm.lock(wait_ms) != 0 || shm.attachShm() != 0 || !shm.verifyShm()) return 1;
    QvConfigStats stats(QvConfigStats::FILE_STATS);
    stats._db_stamp = who;
    Buffers b(tagOf(who), sizeOf(who));
    if (shm.updateConfigSourceData(&stats, b.list) != 0) return 2;
    for (int i = 0; i < 6; ++i)
        if (shm.writeBuffer(b.list[i], kTypes[i]) != 0) return 3;
    return shm.setShmMode(0744) == 0 ? 0 : 4;
}

// Which writer a copy comes from, or -1 when its parts do not agree.
int writerOf(const QvShmImage& image) {
    QvConfigStats stats;
    if (image.sourceData(stats) != 1) return -1;
    const int who = static_cast<int>(stats._db_stamp);
    for (int i = 0; i < 6; ++i) {
        datum d;
        if (image.findBuffer(kTypes[i], d) != 1) return -1;
        const bool same = std::string(d.dptr, d.dsize) == shmtest::bufferBytes(tagOf(who), i, sizeOf(who));
        std::free(d.dptr);
        if (!same) return -1;
    }
    return who;
}

int waitExit(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(ShmLock, AWriterKilledHoldingTheLockBlocksNobody) {
    ShmSandbox box;
    const int key = box.key(20);
    ASSERT_EQ(writeAs(key, 1), 0);

    int hook[2];
    ASSERT_EQ(pipe(hook), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(hook[0]);
        QvShmConfig shm(key, QvShmConfig::SHM_WRITE);
        QvConfigStats stats(QvConfigStats::FILE_STATS);
        Buffers b(tagOf(2), sizeOf(2));
        if (shm.lock() == 0 && shm.attachShm() == 0 && shm.updateConfigSourceData(&stats, b.list) == 0 &&
            shm.writeBuffer(b.list[0], kTypes[0]) == 0) {
            // The hook: the lock is held and the write half done.
            if (write(hook[1], "h", 1) != 1) _exit(1);
            for (;;) pause();
        }
        _exit(1);
    }
    close(hook[1]);
    char c = 0;
    ASSERT_EQ(read(hook[0], &c, 1), 1) << "the writer did not reach the hook";
    close(hook[0]);

    // While it lives: the lock is busy for a bounded wait, and a copy
    // without the lock sees the write open.
    QvShmConfig reader(key, QvShmConfig::SHM_READ);
    ASSERT_EQ(reader.attachShm(), 0);
    EXPECT_EQ(reader.lock(20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    QvShmImage image;
    EXPECT_EQ(reader.copyOut(image, 20), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitExit(child), 128 + SIGKILL);

    // Its lock went with it; what it left is half a write, which nobody
    // takes for a configuration.
    ASSERT_EQ(reader.lock(QvShmConfig::ReadWaitMs), 0);
    EXPECT_EQ(reader.copyOut(image), -1);
    EXPECT_EQ(errno, EBADMSG);
    ASSERT_EQ(reader.unlock(), 0);
    EXPECT_EQ(reader.copyOut(image, 0), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The next writer gets the lock and makes the segment whole again.
    ASSERT_EQ(writeAs(key, 3, QvShmConfig::ReadWaitMs), 0);
    QvShmConfig again(key, QvShmConfig::SHM_READ);  // it may have moved to a larger segment
    ASSERT_EQ(again.attachShm(), 0);
    ASSERT_EQ(again.copyOut(image, 0), 0);
    EXPECT_EQ(writerOf(image), 3);
    EXPECT_EQ(image.writeSequence() % 2, 0u);
}

TEST(ShmLock, EightWritersAtOnceLeaveOneValidSegmentAndNoHalfOneIsRead) {
    ShmSandbox box;
    const int key = box.key(21);
    constexpr int Writers = 8;
    int start[2], stop[2], result[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(result), 0);

    // The reader never takes the lock: every copy it keeps passed the write
    // sequence, and each must come whole from one writer.
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(start[1]);
        close(stop[1]);
        close(result[0]);
        int whole = 0, mixed = 0;
        for (bool last = false;;) {
            pollfd p{stop[0], POLLIN, 0};
            last = poll(&p, 1, 0) > 0;
            QvShmConfig shm(key, QvShmConfig::SHM_READ);
            QvShmImage image;
            if (shm.attachShm() == 0 && shm.copyOut(image, last ? QvShmConfig::ReadWaitMs : 0) == 0) {
                if (writerOf(image) >= 0)
                    ++whole;
                else
                    ++mixed;
            }
            if (last) break;
        }
        std::string out = std::to_string(whole);
        out += " ";
        out += std::to_string(mixed);
        _exit(write(result[1], out.data(), out.size()) > 0 ? 0 : 1);
    }
    close(stop[0]);
    close(result[1]);

    pid_t writers[Writers];
    for (int w = 0; w < Writers; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            close(start[1]);
            char c;
            // Every writer starts when the parent closes the pipe.
            while (read(start[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(writeAs(key, w + 1, 30000));
        }
    }
    close(start[0]);
    close(start[1]);
    for (int w = 0; w < Writers; ++w) EXPECT_EQ(waitExit(writers[w]), 0) << w;
    close(stop[1]);
    EXPECT_EQ(waitExit(reader), 0);
    char buf[64] = {};
    ASSERT_GT(read(result[0], buf, sizeof buf - 1), 0);
    close(result[0]);
    int whole = -1, mixed = -1;
    ASSERT_EQ(std::sscanf(buf, "%d %d", &whole, &mixed), 2);
    EXPECT_GE(whole, 1);
    EXPECT_EQ(mixed, 0);

    int with_key = 0;
    for (const auto& s : QvShmConfig::listSegments())
        if (s.key == key) {
            ++with_key;
            EXPECT_EQ(s.mode, 0744u);
        }
    EXPECT_EQ(with_key, 1);
    if (box.own_namespace) {
        EXPECT_EQ(QvShmConfig::listSegments().size(), 1u);  // no replaced one left over
    }

    QvShmConfig shm(key, QvShmConfig::SHM_READ);
    ASSERT_EQ(shm.attachShm(), 0);
    ASSERT_TRUE(shm.verifyShm());
    QvShmImage image;
    ASSERT_EQ(shm.copyOut(image, 0), 0);
    EXPECT_GE(writerOf(image), 1);
    EXPECT_EQ(image.writeSequence(), 2u * Writers);  // one write each, one after the other
}

TEST(ShmLock, AReaderThatMayNotLockCopiesUnderTheWriteSequence) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
    ShmSandbox box;
    const int key = box.key(22), unwritten = box.key(23);
    ASSERT_EQ(writeAs(key, 4), 0);
    QvShmConfig fresh(unwritten, QvShmConfig::SHM_WRITE);
    ASSERT_EQ(fresh.attachShm(), 0);  // created, 0700

    auto readAsUser = [&](int wait_ms) {
        return runAs(65534, 65534, [&]() -> std::string {
            QvShmConfig hidden(unwritten, QvShmConfig::SHM_READ);
            if (hidden.attachShm() == 0 || errno != EACCES) return "a 0700 segment was attached";
            QvShmConfig shm(key, QvShmConfig::SHM_READ);
            if (shm.attachShm() != 0) return "attach failed";
            if (shm.lock(20) == 0 || errno != EACCES) return "the lock was not refused";
            QvShmImage image;
            if (shm.copyOut(image, wait_ms) != 0) return errno == EAGAIN ? "open" : "copy failed";
            std::string got = "writer ";
            got += std::to_string(writerOf(image));
            return got;
        });
    };
    EXPECT_EQ(readAsUser(0), "writer 4");

    // A write in progress: the user's copy waits its bounded time, then gives up.
    QvShmConfig writer(key, QvShmConfig::SHM_WRITE);
    ASSERT_EQ(writer.lock(), 0);
    ASSERT_EQ(writer.attachShm(), 0);
    QvConfigStats stats(QvConfigStats::FILE_STATS);
    stats._db_stamp = 5;
    Buffers b(tagOf(5), sizeOf(5));
    ASSERT_EQ(writer.updateConfigSourceData(&stats, b.list), 0);
    EXPECT_EQ(readAsUser(20), "open");
    for (int i = 0; i < 6; ++i) ASSERT_EQ(writer.writeBuffer(b.list[i], kTypes[i]), 0);
    ASSERT_EQ(writer.setShmMode(0744), 0);
    EXPECT_EQ(readAsUser(0), "writer 5");
}

}  // namespace
