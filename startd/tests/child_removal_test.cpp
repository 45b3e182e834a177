// A step's directory is removed in a child that runs as its owner: that
// child, forked from the threaded daemon, takes nothing from the heap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "startd/StartdExecuteDir.h"
#include "thread/tests/ChildHeapTrap.h"
#include "thread/tests/LogCapture.h"

namespace fs = std::filesystem;

namespace {

bool there(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(ChildRemoval, AStepDirectoryGoesWithoutTheChildTouchingTheHeap) {
    char tmpl[] = "/tmp/qv_rmchild_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    const std::string keep = root + "/keep";
    std::ofstream(keep) << "x";
    // Files enough for several reads of the listing, a nested chain, links.
    const std::string step = root + "/h.1.0";
    std::string deep = step;
    for (int i = 0; i < 12; ++i) deep += "/level" + std::to_string(i);
    fs::create_directories(deep);
    for (int i = 0; i < 300; ++i) std::ofstream(step + "/file_with_a_longer_name_" + std::to_string(i)) << i;
    std::ofstream(deep + "/last") << "x";
    fs::create_symlink(keep, step + "/to_keep");
    fs::create_directory_symlink(root, deep + "/to_root");

    StartdExecuteDir x;
    LogCapture log(D_ALWAYS);
    {
        ChildHeapTrap trap;
        x.cleanup_dir(step.c_str(), StartdExecuteDir::UnknownOwner);
    }
    const std::string lines = log.take();
    EXPECT_FALSE(there(step)) << lines;
    EXPECT_EQ(std::string::npos, lines.find("Cannot remove")) << lines;
    EXPECT_TRUE(there(keep));
    fs::remove_all(root);
}

}  // namespace
