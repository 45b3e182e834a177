// The removal of the node's configuration segments: ours go with their
// semaphores and are counted, another application's stay, an attached one
// is waited for once and removed anyway, and the kept key survives.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/QvShmConfig.h"
#include "config/tests/ConfigFiles.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/ShmRemoval.h"
#include "configurator/tests/ProgramRun.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/dprintf.h"

namespace {

// Calls the removal in process and captures its messages by swapping the default Printer for one
// that writes to a file in the sandbox. The default printer and attached_wait_ms are process-wide,
// so TearDown puts both back.
class ConfiguratorDelete : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
        // A fatal check, made before any test body runs: in a shared namespace deleteShm would
        // also take the segments of a real node.
        ASSERT_TRUE(box.own_namespace) << "the removal takes every segment of the namespace";
        log_path = box.dir + "/log";
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        printer = new Printer(new PrinterToFile(log_file, "test"), D_ALWAYS | D_MACHINE);
        // The fixture's own reference, held until TearDown, keeps the printer alive after it stops
        // being the default.
        printer->get_ref(nullptr);
        saved = Printer::acquireDefPrinter();
        Printer::setDefPrinter(printer);
        // Cuts the wait for an attached segment from 5000 ms to 1 ms.
        ShmRemoval::attached_wait_ms = 1;
    }
    void TearDown() override {
        // The order matters: the old default goes back first, then the references are dropped, and
        // the file is closed last because the printer writes to it.
        Printer::setDefPrinter(saved);
        if (saved) saved->rel_ref(nullptr);
        printer->rel_ref(nullptr);
        std::fclose(log_file);
        ShmRemoval::attached_wait_ms = 5000;
    }
    std::string log() {
        // The text may still sit in the stream's buffer, while readFile reads the file by its
        // path.
        std::fflush(log_file);
        return cfgtest::readFile(log_path);
    }
    // Size 0 and no IPC_CREAT make this a pure lookup. A removed segment loses its key at once, so
    // this is false even while a process is still attached.
    static bool exists(int key) { return shmget(key, 0, 0) >= 0; }
    static bool hasSemaphore(int key) { return semget(key, 0, 0) >= 0; }

    shmtest::ShmSandbox box;
    std::string log_path;
    FILE* log_file = nullptr;
    Printer* printer = nullptr;
    Printer* saved = nullptr;
};

TEST_F(ConfiguratorDelete, OursGoWithTheirSemaphoresAndForeignOnesStay) {
    const int with_sem = box.key(1), without_sem = box.key(2), foreign = box.key(3), kept = box.key(4);
    cfgtest::ourSegment(with_sem);
    cfgtest::ourSegment(without_sem);
    // ourSegment made a semaphore as well; taking it away leaves the segment alone under this key.
    ASSERT_EQ(semctl(semget(without_sem, 0, 0), 0, IPC_RMID), 0);
    const int foreign_id = box.foreign(foreign);
    ASSERT_GE(foreign_id, 0);
    cfgtest::ourSegment(kept);

    // No count can be -5, so the checks below also prove that deleteShm stores both results.
    int semaphores = -5, segments = -5;
    EXPECT_EQ(ShmRemoval::deleteShm(kept, &semaphores, &segments), 0);
    // Of the four segments, with_sem and without_sem are counted; the foreign and the kept one are
    // not.
    EXPECT_EQ(segments, 2);
    EXPECT_EQ(semaphores, 2) << "a segment without a semaphore counts one";
    EXPECT_FALSE(exists(with_sem));
    EXPECT_FALSE(hasSemaphore(with_sem));
    EXPECT_FALSE(exists(without_sem));
    EXPECT_TRUE(exists(foreign));
    EXPECT_TRUE(exists(kept));
    EXPECT_TRUE(hasSemaphore(kept));
    const std::string l = log();
    char line[128];
    std::snprintf(line, sizeof line, "The shm %d/0x%08x is not belong to QV, ignor it.\n", foreign_id,
                  static_cast<unsigned>(foreign));
    EXPECT_TRUE(cfgtest::has(l, line)) << l;
    // The expected text stops before the segment's id, which the test did not record; -1 is what
    // semget gives when the key has no semaphore.
    std::snprintf(line, sizeof line, "key: 0x%08x, sem_id = -1, shm_id = ", static_cast<unsigned>(without_sem));
    EXPECT_TRUE(cfgtest::has(l, line)) << l;

    // Nothing of ours is left; the foreign one still is not counted.
    EXPECT_EQ(ShmRemoval::deleteShm(0, &semaphores, &segments), 0);
    // Key 0 spares none of ours, so the segment kept by the first call is the one counted now.
    EXPECT_EQ(segments, 1);
    EXPECT_EQ(semaphores, 1);
    EXPECT_FALSE(exists(kept));
    EXPECT_TRUE(exists(foreign));
}

TEST_F(ConfiguratorDelete, AnAttachedSegmentIsWaitedForOnceAndRemoved) {
    const int key = box.key(5);
    cfgtest::ourSegment(key);
    // Looked up before the removal, since the key no longer leads to the segment afterwards and
    // the log lines name the id.
    const int id = shmget(key, 0, 0);
    void* reader = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(reader, reinterpret_cast<void*>(-1));
    int semaphores = 0, segments = 0;
    EXPECT_EQ(ShmRemoval::deleteShm(0, &semaphores, &segments), 0);
    EXPECT_EQ(segments, 1);
    EXPECT_EQ(semaphores, 1);
    const std::string l = log();
    char waiting[96], warning[160];
    std::snprintf(waiting, sizeof waiting, "Waiting for the shm %d(0x%08x)...\n", id, static_cast<unsigned>(key));
    std::snprintf(warning, sizeof warning,
                  "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n", id,
                  static_cast<unsigned>(key));
    EXPECT_TRUE(cfgtest::has(l, waiting)) << l;
    EXPECT_TRUE(cfgtest::has(l, warning)) << l;
    // IPC_RMID on an attached segment frees the key immediately; the memory itself goes with the
    // last detach.
    EXPECT_FALSE(exists(key)) << "the key is free for a new segment";
    // The reader keeps its copy until it detaches.
    EXPECT_EQ(static_cast<const QvShmConfig::Header*>(reader)->magic, QvShmConfig::Magic);
    // The header must be read before this call, as the mapping ends here.
    shmdt(reader);
}

// The delete mode of the program prints the counts.
TEST_F(ConfiguratorDelete, TheProgramPrintsTheCounts) {
    ConfigFiles files;
    files.config("ADMIN_FILE = " + files.path("Quarv_admin") + "\n");
    files.admin("qv_cluster: type = cluster\n");
    const int a = box.key(6), b = box.key(7), foreign = box.key(8);
    cfgtest::ourSegment(a);
    cfgtest::ourSegment(b);
    box.foreign(foreign);
    // The program runs as a child process, which the fixture's printer and shortened wait do not
    // reach, so its message is looked for on standard error.
    const cfgtest::Result r = cfgtest::runAs(0, {QV_CONFIGURATOR, "-d"}, {}, box.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps the name terminated even if it is cut
    // short.
    gethostname(host, sizeof host - 1);
    // Segments a and b with their semaphores give 2 and 2; the foreign one adds to neither.
    EXPECT_TRUE(cfgtest::has(r.err, std::string("qvctl: 2 Quarvel configuration semaphores and 2 Quarvel shared "
                                                 "memory segments have been removed from ") +
                                        host + ".\n"))
        << r.err;
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(exists(foreign));
}

}  // namespace
