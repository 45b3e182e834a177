#include <gtest/gtest.h>

#include "job/QvLimit.h"

namespace {

TEST(QvLimit, EveryResourceCarriesItsNameAndUnits) {
    struct Row {
        int resource;
        const char* name;
        const char* units;
    };
    const Row rows[] = {
        {QvLimit::LIMIT_CPU, "cpu", "seconds"},       {QvLimit::LIMIT_FILE, "file", "bytes"},
        {QvLimit::LIMIT_DATA, "data", "bytes"},       {QvLimit::LIMIT_STACK, "stack", "bytes"},
        {QvLimit::LIMIT_CORE, "core", "bytes"},       {QvLimit::LIMIT_RSS, "rss", "bytes"},
        {QvLimit::LIMIT_AS, "as", "bytes"},           {QvLimit::LIMIT_NPROC, "nproc", ""},
        {QvLimit::LIMIT_MEMLOCK, "memlock", "bytes"}, {QvLimit::LIMIT_LOCKS, "locks", ""},
        {QvLimit::LIMIT_NOFILE, "nofile", ""},        {QvLimit::LIMIT_TASK_CPU, "job_cpu", "seconds"},
        {QvLimit::LIMIT_WALL_CLOCK, "wall_clock", "seconds"}, {QvLimit::LIMIT_CKPT_TIME, "ckpt_time", "seconds"},
        // Numbers no resource has: no labels.
        {7, "", ""}, {16, "", ""}, {31, "", ""}, {32, "", ""}, {-1, "", ""}, {1000000, "", ""},
    };
    for (const Row& r : rows) {
        QvLimit made(static_cast<QvLimit::resource>(r.resource));
        EXPECT_STREQ(r.name, made.name.c_str()) << r.resource;
        EXPECT_STREQ(r.units, made.units.c_str()) << r.resource;
        // A limit relabelled from another takes that one's labels, whatever
        // it had before.
        QvLimit other(QvLimit::LIMIT_WALL_CLOCK);
        other.copyValues(made);
        EXPECT_STREQ(r.name, other.name.c_str()) << r.resource;
        EXPECT_STREQ(r.units, other.units.c_str()) << r.resource;
        EXPECT_EQ(static_cast<int>(std::char_traits<char>::length(r.name)), other.name.length());
    }
}

}  // namespace
