// A queue opened only to read (O_RDONLY without O_CREAT): it reads the
// queue and the old spool beside it as they are, and writes and makes
// nothing in the directory.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "job/Job.h"
#include "queue/JobQueue.h"
#include "queue/OldSpoolFile.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory for one test, removed with everything in it when the object goes out of
// scope.
struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/qv_queue_ro_XXXXXX";
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        path = mkdtemp(t);
    }
    ~Dir() { fs::remove_all(path); }
    // Maps each file name to its whole content, so comparing two snapshots shows a file that was
    // added, removed or rewritten.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(path)) {
            std::ifstream in(e.path());
            std::stringstream s;
            s << in.rdbuf();
            out[e.path().filename().string()] = s.str();
        }
        return out;
    }
};

// The returned job carries one reference tagged "test", which the caller gives back with
// rel_ref("test"). The number n becomes both the queue key and the end of the id, so job(3) is
// "ro.3".
Job* job(int n) {
    Job* j = new Job();
    j->get_ref("test");
    j->id(string(("ro." + std::to_string(n)).c_str()));
    j->queueKey(n);
    return j;
}

// Collects the ids in scan order and passes the scan's own result out through rc. The callback
// copies the id before it discards the job.
std::vector<std::string> idsOf(JobQueue& q, bool old, int& rc) {
    std::vector<std::string> ids;
    auto take = [&](Job* j) {
        ids.push_back(j->id().c_str());
        Element::discard(j);
        return 0;
    };
    int next = 0;
    rc = old ? q.scan_old_spool(take, next) : q.scan(take);
    return ids;
}

TEST(ReadOnlyQueue, ReadsTheQueueAndTheOldSpoolAndWritesNothing) {
    Dir queue_dir, old_dir, empty_dir;
    {
        // This block ends the writing queue's life before the same directory is opened again for
        // reading.
        JobQueue q(queue_dir.path.c_str(), O_RDWR | O_CREAT, 0600, nullptr);
        for (int i = 1; i <= 2; ++i) {
            Job* j = job(i);
            ASSERT_EQ(q.storeWithExecutables(*j, {"exe"}, nullptr), 0);
            j->rel_ref("test");
        }
    }
    OldSpoolFile old(old_dir.path + "/" + JobQueue::OldSpoolName);
    {
        Job* j = job(3);
        std::string bytes;
        ASSERT_TRUE(ObjectQueue::encodeObject(j, bytes));
        ASSERT_EQ(old.store(j->id().c_str(), bytes), 0);
        j->rel_ref("test");
    }
    struct Case {
        const char* name;
        const Dir& dir;
        bool old;
        bool opens;
        // The expected scan result: the number of jobs read, or -1 where there is neither a queue
        // nor an old spool.
        int rc;
        std::vector<std::string> ids;
    } const cases[] = {
        {"the queue", queue_dir, false, true, 2, {"ro.1", "ro.2"}},
        {"the old spool", old_dir, true, false, 1, {"ro.3"}},
        {"neither", empty_dir, true, false, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the queue is opened and compared after it is destroyed, so a write made
        // while opening or closing would show as well.
        const auto before = c.dir.files();
        {
            JobQueue q(c.dir.path.c_str(), O_RDONLY, 0, nullptr);
            EXPECT_EQ(q.isOpen(), c.opens) << q.openError();
            int rc = 0;
            EXPECT_EQ(idsOf(q, c.old, rc), c.ids);
            EXPECT_EQ(rc, c.rc);
            if (q.isOpen()) {
                std::string bytes;
                EXPECT_EQ(q.executable(1, 0, bytes), 1);
                EXPECT_EQ(bytes, "exe");
                Job* j = job(9);
                // Storing has to fail on a queue opened with O_RDONLY, and the snapshot check
                // below then shows that nothing reached the directory.
                EXPECT_LT(q.store(*j), 0);
                j->rel_ref("test");
            }
        }
        EXPECT_EQ(c.dir.files(), before);
    }
}

}  // namespace
