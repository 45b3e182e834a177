/*
 * Checks the labels that a QvLimit gets from its constructor and those that copyValues carries to
 * another limit. The table grouped by units is flattened into rows, numbers without a resource
 * join them with empty labels, and one loop puts each row through both ways of labelling.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "job/QvLimit.h"

namespace {

TEST(QvLimit, EveryResourceCarriesItsNameAndUnits) {
    struct Row {
        int resource;
        const char* name;
        const char* units;
    };
    // The resources grouped by what they are counted in.
    const std::pair<const char*, std::vector<std::pair<int, const char*>>> by_units[] = {
        {"seconds",
         {{QvLimit::LIMIT_CPU, "cpu"},
          {QvLimit::LIMIT_TASK_CPU, "job_cpu"},
          {QvLimit::LIMIT_WALL_CLOCK, "wall_clock"},
          {QvLimit::LIMIT_CKPT_TIME, "ckpt_time"}}},
        {"bytes",
         {{QvLimit::LIMIT_FILE, "file"},
          {QvLimit::LIMIT_DATA, "data"},
          {QvLimit::LIMIT_STACK, "stack"},
          {QvLimit::LIMIT_CORE, "core"},
          {QvLimit::LIMIT_RSS, "rss"},
          {QvLimit::LIMIT_AS, "as"},
          {QvLimit::LIMIT_MEMLOCK, "memlock"}}},
        {"", {{QvLimit::LIMIT_NPROC, "nproc"}, {QvLimit::LIMIT_LOCKS, "locks"}, {QvLimit::LIMIT_NOFILE, "nofile"}}},
    };
    std::vector<Row> rows;
    // Turns each group around into rows: the first entry becomes LIMIT_CPU, "cpu", "seconds".
    for (const auto& [units, named] : by_units)
        for (const auto& [resource, name] : named) rows.push_back({resource, name, units});
    // Numbers no resource has: no labels.
    for (int unknown : {7, 16, 31, 32, -1, 1000000}) rows.push_back({unknown, "", ""});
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
        // The string's own length has to follow the copied text: after a copy from the cpu limit
        // it is 3, not the 10 of the "wall_clock" it held before.
        EXPECT_EQ(static_cast<int>(std::char_traits<char>::length(r.name)), other.name.length());
    }
}

}  // namespace
