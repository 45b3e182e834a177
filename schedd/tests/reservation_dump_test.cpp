// The reservation dump of SIGHUP: each reservation's text and a blank line,
// only when the log asks for it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "SpoolFixtures.h"
#include "job/Reservation.h"
#include "util/Printer.h"

using namespace scheddtest;

namespace {

// Runs the daemon's reservation dump into a spool file and compares the text read back.
// DefaultPrinter installs a printer with the given flags for one scope and puts the former one
// back, so a dump runs under exactly the flags of its block. One daemon and one file serve three
// dumps in turn: an empty tree, two reservations with flag 0x400000, then the same two without it.
struct DefaultPrinter {
    Printer* saved = Printer::acquireDefPrinter();
    explicit DefaultPrinter(uint64_t flags) { Printer::setDefPrinter(new Printer(nullptr, flags)); }
    ~DefaultPrinter() {
        Printer::setDefPrinter(saved);
        if (saved != nullptr) saved->rel_ref(nullptr);
    }
};

std::string dump(RkDaemon& d, const std::string& path) {
    // O_TRUNC drops what the previous dump left, so an empty result means that this call wrote
    // nothing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    d.print_Reservation(fd);
    ::close(fd);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(ReservationDump, EachReservationsTextThenABlankLineWhenAsked) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    const std::string file = dir.file("SCHEDD.QvReservation");
    {
        DefaultPrinter p(D_ALWAYS | 0x400000);
        EXPECT_EQ(dump(d, file), "");  // an empty tree writes nothing
    }
    auto& tree = d.spool().reservationTree();
    // Inserted in reverse on purpose of the check: the expected text starts with dmp.1.r, so the
    // dump follows the tree's key order.
    for (const char* id : {"dmp.2.r", "dmp.1.r"}) {
        Reservation* r = new Reservation(string(id));
        r->get_ref("test");
        r->reservationType(Reservation::RECURRING);
        r->startTime(1700000000);
        r->duration(60);
        r->canceledOccurrences().insert(2);
        tree.emplace(id, r);
    }
    {
        DefaultPrinter p(D_ALWAYS | 0x400000);
        EXPECT_EQ(dump(d, file),
                  "Reservation dmp.1.r: Type=RECURRING Occurrence=-1 StartTime=1700000000 Duration=60 ActualEndTime=0 "
                  "Canceled=2\n\n"
                  "Reservation dmp.2.r: Type=RECURRING Occurrence=-1 StartTime=1700000000 Duration=60 ActualEndTime=0 "
                  "Canceled=2\n\n");
    }
    {
        DefaultPrinter p(D_ALWAYS);
        EXPECT_EQ(dump(d, file), "");
    }
    // The references taken as "test" are released while the tree still leads to the reservations;
    // clearing first would lose the pointers.
    for (auto& e : tree) e.second->rel_ref("test");
    tree.clear();
}
