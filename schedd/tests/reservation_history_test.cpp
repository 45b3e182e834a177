// The reservation history file: one text per pending occurrence, a recurring
// reservation's first occurrence speaking for itself, and a failure that
// turns the reservation history off and mails the administrators.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job/Reservation.h"
#include "job/ReservationId.h"
#include "schedd/AdminMail.h"
#include "schedd/ReservationHistoryFile.h"
#include "schedd/RkDaemon.h"

namespace {

// Appends reservations to a history file in a fresh temporary directory and compares the file with
// text built directly through getHistory. The daemon holds the flags and the path, its
// ReservationHistoryFile writes one text per pending occurrence, and a failed open is seen through
// the daemon's flags and the captured mail. The last test needs no daemon: it checks how
// occurrence ids are put together and taken apart.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/schedd-reshist-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::error_code ec; std::filesystem::remove_all(path, ec); }
};

std::string slurp(const std::string& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string historyOf(Reservation& r, int occurrence) {
    // The text is built in a local and copied into the returned std::string before that local goes
    // away.
    string t;
    return r.getHistory(t, occurrence).c_str();
}

Reservation* reservation(const char* id, Reservation::reservation_type type, time_t start) {
    Reservation* r = new Reservation(string(id));
    // The caller gets the reservation with one reference under "test" and has to release it with
    // the same name.
    r->get_ref("test");
    r->reservationType(type);
    r->startTime(start);
    return r;
}

}  // namespace

TEST(ReservationHistory, EveryPendingOccurrenceIsWrittenInOrder) {
    TempDir dir;
    RkDaemon d;
    d.processFlags(RkDaemon::KeepJobHistory | RkDaemon::KeepReservationHistory);
    const std::string file = dir.path + "/reservation_history";
    d.reservationHistoryFile(string(file.c_str()));
    ReservationHistoryFile* h = d.reservationHistoryFile();
    ASSERT_NE(h, nullptr);

    // A recurring reservation whose first occurrence is occurrence 2.
    Reservation* res = reservation("node1.7.r", Reservation::RECURRING, 1000);
    Reservation* first = reservation("node1.7.r.2", Reservation::RECURRING, 2000);
    res->setFirstOccurrence(first);
    // Occurrences 1 and 3 take their text from res (start 1000), while 2 takes it from first
    // (start 2000), because 2 is the occurrence number in that reservation's id.
    for (int k : {1, 2, 3}) res->historyPendingOccurrences().insert(k);
    EXPECT_EQ(h->append(res), 1);
    const std::string expected = historyOf(*res, 1) + historyOf(*first, 2) + historyOf(*res, 3);
    EXPECT_EQ(slurp(file), expected);

    // A one-time reservation speaks for itself, whatever its first occurrence.
    Reservation* once = reservation("node1.8.r", Reservation::ONE_TIME, 3000);
    once->setFirstOccurrence(first);
    once->historyPendingOccurrences().insert(2);
    EXPECT_EQ(h->append(once), 1);
    // The second append adds behind the earlier three texts instead of replacing them, so the
    // whole file is compared again.
    EXPECT_EQ(slurp(file), expected + historyOf(*once, 2));
    // Guards the check before it: if both reservations gave the same text for occurrence 2, the
    // file could not show which of them had been used.
    EXPECT_NE(historyOf(*once, 2), historyOf(*first, 2));
    EXPECT_EQ(d.processFlags(), RkDaemon::KeepJobHistory | RkDaemon::KeepReservationHistory);

    once->rel_ref("test");
    res->rel_ref("test");
    first->rel_ref("test");
}

TEST(ReservationHistory, AFileThatCannotOpenTurnsReservationHistoryOffAndMails) {
    TempDir dir;
    RkDaemon d;
    d.processFlags(RkDaemon::KeepJobHistory | RkDaemon::KeepReservationHistory);
    std::vector<std::string> mail;
    // The sender flattens a mail into one list, the subject first and then its lines, so one mail
    // of three lines gives the four entries counted below.
    AdminMail::setSender([&](const std::string& subject, const std::vector<std::string>& lines) {
        mail.push_back(subject);
        for (const std::string& l : lines) mail.push_back(l);
    });
    // The parent directories do not exist, so opening fails with ENOENT, which is the errno = 2 in
    // the expected mail line.
    d.reservationHistoryFile(string((dir.path + "/missing/dir/history").c_str()));
    Reservation* res = reservation("node1.9.r", Reservation::ONE_TIME, 0);
    res->historyPendingOccurrences().insert(0);
    EXPECT_EQ(d.reservationHistoryFile()->append(res), 0);
    // The sender holds a reference to the local mail vector, so it is removed before the vector
    // goes out of scope.
    AdminMail::setSender(nullptr);
    // Only the reservation bit goes; job history stays on.
    EXPECT_EQ(d.processFlags(), RkDaemon::KeepJobHistory);
    EXPECT_EQ(d.reservationHistoryFile()->acctEnabled(), 0);
    ASSERT_EQ(mail.size(), 4u);
    EXPECT_EQ(mail[0], "Quarv_schedd: Problem with history file.");
    EXPECT_EQ(mail[1],
              "Quarv_schedd: Error appending reservation node1.9.r to the reservation history file, errno = 2.\n");
    EXPECT_NE(mail[2].find("Accounting for reservations has been disabled on machine: "), std::string::npos);
    EXPECT_NE(mail[3].find("reconfig or qvrctl -h "), std::string::npos);
    res->rel_ref("test");
}

TEST(ReservationIds, WholeAndOccurrenceForms) {
    EXPECT_EQ(ReservationId::make(string("node1.example"), 12), string("node1.example.12.r"));
    EXPECT_EQ(ReservationId::occurrence(string("node1.example.12.r"), 7), string("node1.example.12.r.7"));
    // An id that already names an occurrence has that number replaced: 5 is cut off and 8 put in
    // its place, giving node1.example.12.r.8 and not a second suffix.
    EXPECT_EQ(ReservationId::occurrence(string("node1.example.12.r.5"), 8), string("node1.example.12.r.8"));
    EXPECT_EQ(ReservationId::occurrence(string("abc.5.r"), 3), string("abc.5.r.3"));
    EXPECT_EQ(ReservationId::occurrence(string("abc.5"), 3), string("r.3"));
    // A suffix counts as an occurrence when it is a whole number that fits an int and follows
    // ".r.". The last such place decides, so rack.r.example.3.r.9 splits into rack.r.example.3.r
    // and 9. An empty suffix, 4x or 99999999999 leaves the id uncut with occurrence -1.
    struct Case {
        const char* id;
        const char* whole;
        int occurrence;
    } cases[] = {
        {"node1.12.r", "node1.12.r", -1},      {"node1.12.r.0", "node1.12.r", 0},
        {"node1.12.r.42", "node1.12.r", 42},   {"rack.r.example.3.r.9", "rack.r.example.3.r", 9},
        {"node1.12.r.", "node1.12.r.", -1},    {"node1.12.r.4x", "node1.12.r.4x", -1},
        {"node1.12.r.99999999999", "node1.12.r.99999999999", -1}, {"", "", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        // Starts at a value that no case expects, so the check shows that the call sets occ even
        // when there is no occurrence to cut.
        int occ = 123;
        EXPECT_EQ(cut_occurrence_id(string(k.id), occ), string(k.whole));
        EXPECT_EQ(occ, k.occurrence);
        EXPECT_EQ(cut_occurrence_id(string(k.id)), k.occurrence);
    }
}
