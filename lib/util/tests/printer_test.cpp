/*
 * Drives the printing layer from format string to file. A message's flags are tested against the
 * printer's mask, its default text may give way to the catalog's, and the line goes to an output
 * object. The fixture gives its tests a private directory and an empty default-printer slot, which
 * the whole process shares. Files are read back straight after a print, so the checks rely on
 * lines being flushed at once. A printer with a buffer also keeps lines, even those its mask held
 * back, until dumpLogsToFile writes them out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/PrinterToStderr.h"
#include "util/PrinterToStdout.h"
#include "util/QvPrinter.h"
#include "util/String.h"
#include "util/dprintf.h"

namespace {

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Answers -1 when stat fails, so a missing file is not mistaken for an empty one.
long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The word DEFAULT shows which text was printed, as it appears only when the catalog's text was
// not used. The last argument is an int, and a text from the catalog has to agree with that.
const char* kVersionDefault = "DEFAULT %1$s %2$s %3$s %4$s %5$s %6$d\n";

class PrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/printer_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        Printer::setDefPrinter(nullptr);
    }
    void TearDown() override {
        // The printer goes before the directory, because it may still hold a file there open.
        Printer::setDefPrinter(nullptr);
        std::filesystem::remove_all(dir);
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    // A printer on a new file, installed as the default; the slot holds it.
    std::string installFilePrinter(uint64_t mask, const char* name = "out.log") {
        std::string p = path(name);
        // Nothing is deleted by hand: when the slot lets go of the last reference, the printer
        // goes and takes its output object with it.
        Printer::setDefPrinter(new Printer(new PrinterToFile(p.c_str(), "w"), mask));
        return p;
    }

    std::string dir;
};

void printVersion() {
    // With D_CATALOG the set and message numbers come before the default text; without it the
    // format follows the flags directly.
    dprintfx(D_ALWAYS | D_CATALOG, 1, 1, kVersionDefault, "prog", "rel", "bld", "date", "plat", 238);
}

TEST_F(PrinterTest, CatalogTextReplacesTheDefault) {
    ASSERT_TRUE(Catalog::open());
    std::string out = installFilePrinter(D_ALWAYS);
    printVersion();
    // A message the catalog lacks, and one whose catalog text takes other arguments.
    dprintfx(D_ALWAYS | D_CATALOG, 1, 999, "%1$s: fallback %2$d\n", "prog", 7);
    // The catalog's text for this number takes six arguments and the call passes two ints. Using
    // that text would read arguments that are not there, so the default stays.
    dprintfx(D_ALWAYS | D_CATALOG, 1, 1, "%1$d then %2$d\n", 1, 2);
    // The padded name and the missing word DEFAULT mark the first line as the catalog's.
    EXPECT_EQ(slurp(out),
              "prog             rel  bld  date  plat  238\n"
              "prog: fallback 7\n"
              "1 then 2\n");
}

TEST_F(PrinterTest, MissingCatalogUsesDefaults) {
    const char* was = std::getenv("QV_CATALOG");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved = was ? was : "";
    setenv("QV_CATALOG", path("no-such.cat").c_str(), 1);
    EXPECT_FALSE(Catalog::reopen());
    std::string out = installFilePrinter(D_ALWAYS);
    printVersion();
    string buf("old text");
    dprintfToBuf(buf, 0x82, 1, 1, "%1$s was %2$d\n", "x", 3);
    if (was) setenv("QV_CATALOG", saved.c_str(), 1);
    else unsetenv("QV_CATALOG");
    // Later tests need the catalog back, so it is opened again under the restored environment
    // before the results are checked.
    Catalog::reopen();
    EXPECT_EQ(slurp(out), "DEFAULT prog rel bld date plat 238\n");
    EXPECT_STREQ(buf.data(), "x was 3\n");
}

TEST_F(PrinterTest, FormatToBufferUsesTheCatalogAndReplaces) {
    ASSERT_TRUE(Catalog::open());
    string buf("previous");
    // The default takes one string, as the catalog's text does, so the catalog's words win and the
    // old content is gone. The return value is the new length.
    int n = dprintfToBuf(buf, 0x82, 30, 1, "%1$s: default filter text\n", "cmd");
    EXPECT_STREQ(buf.data(), "cmd: Filter prevented transaction from executing.\n");
    EXPECT_EQ(n, buf.length());
    dprintfToBuf(buf, 3, "%2$s-%1$s", "a", "b");
    EXPECT_STREQ(buf.data(), "b-a");
    // 3000 letters and two brackets must arrive uncut, so the buffer has to grow with the text.
    std::string big(3000, 'q');
    dprintfToBuf(buf, 1, "<%s>", big.c_str());
    EXPECT_EQ(std::string(buf.data()), "<" + big + ">");
}

// The spool move's and the job store's messages print the catalog's text:
// each default here differs from it in words only.
TEST_F(PrinterTest, CatalogTextsOfTheSpoolMoveAndJobStoreSets) {
    ASSERT_TRUE(Catalog::open());
    std::string out = installFilePrinter(D_ALWAYS);
    dprintfx(D_ALWAYS | D_CATALOG, 60, 2, "moved %1$s\n", "host.3@tgt");
    dprintfx(D_ALWAYS | D_CATALOG, 58, 18, "%sno job %s\n", "qvrmovespool: ", "host.3");
    dprintfx(D_ALWAYS | D_CATALOG, 9, 11, "%1$s: halted\n", "qvrmovespool");
    dprintfx(D_ALWAYS | D_CATALOG, 2, 188, "%1$s: not stored %2$s\n", "qvrmovespool", "host.3");
    // The same number with one argument fewer keeps its own text.
    dprintfx(D_ALWAYS | D_CATALOG, 58, 18, "2539-843 job %s\n", "host.4");
    // Number 9 of set 60 has two texts: neither is replaced.
    dprintfx(D_ALWAYS | D_CATALOG, 60, 9, "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command file for job %3$s.\n",
             "qvrmovespool", "tgt", "host.5");
    // The first four lines carry the catalog's words and the last two their defaults, in the order
    // of the calls.
    EXPECT_EQ(slurp(out),
              "The records for job host.3@tgt were successfully transferred.\n"
              "qvrmovespool: 2539-843 The Schedd cannot find the recently arrived job host.3 in the job tree. No "
              "further processing of the job will occur.\n"
              "qvrmovespool: 2512-200 Errors encountered, processing halted.\n"
              "qvrmovespool: 2512-373 Failure storing job host.3 in JobQueue.\n"
              "2539-843 job host.4\n"
              "qvrmovespool: 2512-728 The Schedd tgt cannot receive the user's job command file for job host.5.\n");
}

TEST_F(PrinterTest, LinePrintsWhenItsFlagsMeetTheMask) {
    struct Case {
        // Flags need 64 bits: 0x8020000000 does not fit in 32, and it must still meet the mask
        // 0x20000000 in the bit they share.
        uint64_t mask, flags;
        bool printed;
    } cases[] = {
        {D_ALWAYS, D_ALWAYS, true},
        {D_ALWAYS, 0x20000, false},
        {D_ALWAYS, 0x81, true},
        {D_ALWAYS, 0x88, false},
        {0x8, 0x88, true},
        {D_CATALOG, D_CATALOG | 0x20000, false},  // the catalog bit is no category
        {0x80000000, D_ALWAYS, false},
        {0x80000000, 0x80000000, true},
        {D_ALWAYS | 0x20000, 0x20000, true},
        {0x20000000, 0x8020000000, true},
        {0, D_ALWAYS, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        // Each case gets a file of its own, so a line printed by one cannot satisfy the next.
        std::string out = installFilePrinter(c.mask, ("mask" + std::to_string(i++)).c_str());
        // The catalog lacks number 999, so the text is the same on both branches and only the mask
        // decides.
        if (c.flags & D_CATALOG) dprintfx(c.flags, 1, 999, "line %d\n", 1);
        else dprintfx(c.flags, "line %d\n", 1);
        EXPECT_EQ(slurp(out), c.printed ? "line 1\n" : "");
        // The query must agree with what was printed, so a caller can ask it before preparing a
        // message. The catalog bit is taken out on both sides.
        EXPECT_EQ(dprintf_flag_is_set(c.flags & ~D_CATALOG) != 0, (c.mask & c.flags & ~D_CATALOG) != 0);
    }
}

TEST_F(PrinterTest, WithoutDefaultPrinterErrorsGoToStandardError) {
    ASSERT_EQ(Printer::defPrinter(), nullptr);
    // Answers 0 although the error lines below still come out: it speaks for a default printer,
    // not for the fallback to standard error.
    EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 0);
    testing::internal::CaptureStderr();
    dprintfx(D_ALWAYS, "error %d\n", 5);
    dprintfx(D_FULLDEBUG, "debug %d\n", 6);
    dprintfx(D_ALWAYS | D_CATALOG, 30, 1, "%1$s: default\n", "cmd");
    std::string err = testing::internal::GetCapturedStderr();
    // The debug line is missing, while the catalog still supplies its text without a printer.
    EXPECT_EQ(err, "error 5\ncmd: Filter prevented transaction from executing.\n");
}

TEST_F(PrinterTest, DefaultSlotHoldsAReference) {
    auto* p = new Printer(new PrinterToStdout, D_ALWAYS);
    // The test's own reference keeps the printer alive once the slot lets go. Without it, clearing
    // the slot would free p and the next check would read freed memory.
    p->get_ref("test");
    Printer::setDefPrinter(p);
    EXPECT_EQ(p->display_ref(), 2);
    EXPECT_EQ(Printer::defPrinter(), p);
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(p->display_ref(), 1);
    EXPECT_STREQ(p->output()->getName(), "stdout");
    p->rel_ref("test");  // last reference: printer and output object go
    PrinterToStderr err;
    EXPECT_STREQ(err.getName(), "stderr");
    EXPECT_EQ(err.get_fp(), stderr);
    EXPECT_EQ(err.open("/ignored"), 0);
}

TEST_F(PrinterTest, OutputObjectWritesWithOrWithoutLockAndFreesTheLine) {
    for (bool locked : {true, false}) {
        std::string p = path(locked ? "locked" : "unlocked");
        PrinterToFile f(p.c_str(), "w", locked);
        // No delete follows, as the call takes over the string. The result 4 is the number of
        // bytes written, newline included.
        EXPECT_EQ(f.dprintfx(new string("one\n")), 4);
        EXPECT_EQ(f.dcopy("/etc/hostname"), -1);
        EXPECT_STREQ(f.getName(), p.c_str());
        EXPECT_EQ(slurp(p), "one\n");  // flushed at once
    }
    // A file that cannot be opened does not stop the construction. It shows as a null stream, and
    // a later write answers with a negative number.
    PrinterToFile bad(path("missing/dir/file").c_str(), "a");
    EXPECT_EQ(bad.get_fp(), nullptr);
    EXPECT_LT(bad.dprintfx(new string("lost\n")), 0);
}

TEST_F(PrinterTest, LogRotatesAtItsMaximumSize) {
    std::string log = path("daemon.log");
    auto* file = new PrinterToFile(log.c_str(), "w");
    // Set before the first print, so the limit holds from the first line on.
    file->setMaxSize(100);
    Printer p(file, D_ALWAYS);
    std::string all;
    for (int i = 0; i < 40; ++i) {
        char line[32];
        snprintf(line, sizeof line, "line %04d\n", i);  // 10 bytes each
        all += line;
        ASSERT_GT(p.print(D_ALWAYS, line), 0);
        ASSERT_LE(fileSize(log), 100);
    }
    std::string old = slurp(log + ".old"), cur = slurp(log);
    // Ten lines of 10 bytes fill a file, and the next line turns it. After 40 lines the log holds
    // 30 to 39 and the .old file 20 to 29, as each turn replaces the older predecessor.
    EXPECT_EQ(old.size(), 100u);
    EXPECT_EQ(cur.size(), 100u);
    EXPECT_EQ(all.substr(all.size() - 200), old + cur);  // nothing lost at the turn
}

// vprint takes a va_list, so reaching it needs a variadic wrapper, which closes the list before it
// returns the result.
int printFormatted(Printer& p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = p.vprint(D_ALWAYS, fmt, ap);
    va_end(ap);
    return n;
}

// Logs, their predecessors and their dumps are for the owner and the
// administrative group; a line of a huge text stays short and tells its size.
TEST_F(PrinterTest, LogsAreForOwnerAndGroupAndLinesStayBounded) {
    // The umask can be read only by setting it, so it is set to 0 and put back at once. The
    // expected mode loses the masked bits: 0640 stays 0640 under 022 and becomes 0600 under 077.
    const mode_t mask = umask(0);
    umask(mask);
    const mode_t want = 0640 & ~mask;
    auto modeOf = [](const std::string& f) {
        struct stat st{};
        // The mask 07777 drops the file type and keeps the permission bits; 0 stands for a file
        // that is not there.
        return stat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    std::string log = path("startd.log");
    auto* file = new PrinterToFile(log.c_str(), "a");
    file->setMaxSize(100);
    Printer p(file, D_ALWAYS);
    p.setBufferSize(4096);
    EXPECT_EQ(modeOf(log), want);
    // Twenty lines of 10 bytes pass the limit of 100 and turn the file once. The log that replaces
    // the full one is a new file, so its mode is checked again along with that of its predecessor.
    for (int i = 0; i < 20; ++i) p.print(D_ALWAYS, "ten bytes\n");
    EXPECT_EQ(modeOf(log), want);
    EXPECT_EQ(modeOf(log + ".old"), want);
    ASSERT_EQ(p.dumpLogsToFile(), 0);
    EXPECT_EQ(modeOf(log + ".dump"), want);

    const std::string huge(1 << 20, 'x');
    // The 11 is "peer said " with its 10 characters plus the newline, so the note reports 1048576
    // + 11 = 1048587 bytes, the length before the cut.
    const std::string tail = "... (" + std::to_string(huge.size() + 11) + " bytes)\n";
    file->setMaxSize(0);
    for (bool formatted : {true, false}) {
        SCOPED_TRACE(formatted);
        { std::ofstream(log, std::ios::trunc); }
        // The file was emptied from outside the printer, so it is opened again before the next
        // line.
        file->open(log.c_str());
        if (formatted)
            printFormatted(p, "peer said %s\n", huge.c_str());
        else
            p.print(D_ALWAYS, ("peer said " + huge + "\n").c_str());
        std::string text = slurp(log);
        // The note comes on top of the MaxLineLength bytes that are kept, so a cut line is longer
        // than that limit.
        EXPECT_EQ(text.size(), static_cast<size_t>(Printer::MaxLineLength) + tail.size());
        EXPECT_EQ(text.rfind("peer said xxx", 0), 0u);
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

TEST_F(PrinterTest, DaemonLogPrinterStampsFiltersAndBuffers) {
    std::string log = path("schedd.log");
    { std::ofstream(log) << "earlier run\n"; }
    QvPrinter p;
    // -3 is the answer before initialize. After it, -4 means that there is nothing to dump, either
    // because no line has come yet or because an earlier dump took them all.
    ASSERT_EQ(p.dumpLogsToFile(), -3);
    ASSERT_EQ(p.initialize(1, DaemonLog(log.c_str(), "D_LOCK 0x20000, bogus", 0, 0, 4096)), 0);
    // Names and numbers mix in the flag text, the unknown word is passed over, and D_ALWAYS is on
    // although the text does not name it.
    EXPECT_EQ(p.debugFlags(), D_ALWAYS | D_LOCK | 0x20000);
    EXPECT_EQ(p.dumpLogsToFile(), -4);
    p.print(D_ALWAYS, "started\n");
    p.print(D_REFCOUNT, "refcount detail\n");  // not in the mask: buffer only
    std::string text = slurp(log);
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);  // appended, not truncated
    EXPECT_NE(text.find(" started\n"), std::string::npos);
    EXPECT_EQ(text.find("refcount detail"), std::string::npos);
    // Lines carry a time stamp "MM/DD HH:MM:SS ".
    std::string last = text.substr(text.find('\n') + 1);
    // The time cannot be predicted, so only the length is compared: 15 characters of stamp and the
    // message.
    EXPECT_EQ(last.size(), std::string("01/02 03:04:05 started\n").size());

    ASSERT_EQ(p.dumpLogsToFile(), 0);
    std::string dump = slurp(log + ".dump");
    EXPECT_NE(dump.find("started\n"), std::string::npos);
    // The buffer took the line that the mask kept out of the log, so a dump shows more than the
    // log does.
    EXPECT_NE(dump.find("refcount detail\n"), std::string::npos);
    EXPECT_EQ(p.dumpLogsToFile(), -4);

    QvPrinter t;
    ASSERT_EQ(t.initialize(1, DaemonLog(log.c_str(), "", 0, 1, 0)), 0);
    EXPECT_EQ(t.debugFlags(), D_ALWAYS);
    // This setup empties the log, where the first one appended to it.
    EXPECT_EQ(slurp(log), "");
    EXPECT_EQ(t.initialize(1, DaemonLog(path("no/dir/x.log").c_str(), "", 0, 0, 0)), -1);
}

// A full buffer drops its oldest lines; what it keeps is always the newest
// lines that fit, each whole, whatever the lengths of the lines it dropped.
TEST_F(PrinterTest, AFullLogBufferKeepsTheNewestLinesWhole) {
    std::string log = path("buffered.log");
    Printer p(new PrinterToFile(log.c_str(), "w"), D_ALWAYS);
    const long max = 100;
    p.setBufferSize(static_cast<int>(max));
    // A model of the buffer: a line is added at the back, then lines leave from the front until
    // the total fits again.
    std::deque<std::string> kept;
    long bytes = 0;
    int made = 0;
    auto add = [&](size_t length) {
        // The length includes the newline. The letter changes with each line, so neighbouring
        // lines can be told apart in the dump.
        std::string line(length - 1, static_cast<char>('a' + made++ % 26));
        line += '\n';
        p.print(D_REFCOUNT, line.c_str());  // not in the mask: the buffer only
        kept.push_back(line);
        bytes += static_cast<long>(line.size());
        // With 30, 5 and 60 held, a line of 40 makes 135 bytes; dropping 30 and then 5 leaves 100,
        // which just fits. A line of 101 pushes out everything, itself included.
        while (bytes > max && !kept.empty()) {
            bytes -= static_cast<long>(kept.front().size());
            kept.pop_front();
        }
    };
    // Lines longer and shorter than the ones they replace, one that fills the
    // buffer exactly, one too long to keep (it empties the buffer), and a
    // formatted line longer than the inline format buffer of a line.
    const std::vector<std::vector<size_t>> runs = {
        {30, 5, 60, 40, 1, 99, 2, 3, 70, 30, 12, 88, 9},
        {100, 1, 50, 49, 2},
        {101, 4, 96, 20, 20, 20},
    };
    std::string dumped;
    for (const auto& run : runs) {
        for (size_t n : run) add(n);
        std::string expect;
        for (const std::string& l : kept) expect += l;
        ASSERT_EQ(p.dumpLogsToFile(), 0);
        std::string all = slurp(log + ".dump");
        // Each dump is appended to the same file, so this run's lines begin where the earlier text
        // ended.
        EXPECT_EQ(all.substr(dumped.size()), expect);
        dumped = all;
        // A dump empties the buffer, so the model has to start again from nothing too.
        kept.clear();
        bytes = 0;
    }
    p.print(D_REFCOUNT, std::string(static_cast<size_t>(max) + 1, 'z').c_str());
    // The line is one byte and more over the limit and is not kept, which leaves nothing to dump.
    EXPECT_EQ(p.dumpLogsToFile(), -4);
    // None of these lines met the mask, so the log itself stayed empty throughout.
    EXPECT_EQ(slurp(log), "");
}

// The daemon log's stamp goes in front of every line, of any length, both
// formatted and plain; an overlong line is cut after the stamp.
TEST_F(PrinterTest, StampedLinesOfEveryLengthStayWhole) {
    std::string log = path("stamped.log");
    QvPrinter p;
    ASSERT_EQ(p.initialize(1, DaemonLog(log.c_str(), "", 0, 1, 1 << 20)), 0);
    auto isStamp = [](const std::string& s) {
        // A 0 in the form stands for a digit and the other characters for themselves. The length
        // is compared first, so the index stays inside both strings.
        const char* form = "00/00 00:00:00 ";
        if (s.size() != std::strlen(form)) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) return false;
        return true;
    };
    const size_t max = static_cast<size_t>(Printer::MaxLineLength);
    std::string dumpExpect;
    // The last two lengths are the longest line that stays whole and the shortest one that is cut.
    for (size_t n : {size_t{1}, size_t{23}, size_t{24}, size_t{496}, size_t{497}, size_t{498}, size_t{511},
                     size_t{512}, size_t{513}, size_t{4000}, max, max + 1}) {
        for (bool formatted : {true, false}) {
            SCOPED_TRACE(std::to_string(n) + (formatted ? " formatted" : " plain"));
            std::string text(n - 1, 'k');
            text += '\n';
            const std::string before = slurp(log);
            if (formatted)
                printFormatted(p, "%s", text.c_str());
            else
                p.print(D_ALWAYS, text.c_str());
            // The log keeps growing through the loops, so the new line is whatever follows the
            // text read before the print.
            const std::string line = slurp(log).substr(before.size());
            ASSERT_GE(line.size(), 15u);
            EXPECT_TRUE(isStamp(line.substr(0, 15))) << line.substr(0, 15);
            // The stamp does not count towards the limit: max bytes of the text are kept after it,
            // and the note gives n without the stamp.
            const std::string want =
                n > max ? text.substr(0, max) + "... (" + std::to_string(n) + " bytes)\n" : text;
            EXPECT_EQ(line.substr(15), want);
            // Collected as written, stamp and cut included, because the buffer must hold the same
            // bytes as the log.
            dumpExpect += line;
        }
    }
    // The buffer (large enough for all of them) holds the same lines.
    ASSERT_EQ(p.dumpLogsToFile(), 0);
    EXPECT_EQ(slurp(log + ".dump"), dumpExpect);
}

TEST_F(PrinterTest, DisabledPrinterDropsLines) {
    std::string out = installFilePrinter(D_ALWAYS);
    // Asking for the default printer adds no reference, so p is good only while the slot holds it.
    Printer* p = Printer::defPrinter();
    dprintfx(D_ALWAYS, "a\n");
    // A line printed from here on is dropped and not held back: b does not turn up after
    // enablePrint.
    p->disablePrint();
    EXPECT_FALSE(p->printEnabled());
    dprintfx(D_ALWAYS, "b\n");
    p->enablePrint();
    dprintfx(D_ALWAYS, "c\n");
    EXPECT_EQ(slurp(out), "a\nc\n");
}

TEST_F(PrinterTest, ConcurrentLinesStayWholeWhileTheDefaultChanges) {
    std::string a = path("a.log"), b = path("b.log");
    auto* pa = new Printer(new PrinterToFile(a.c_str(), "w"), D_ALWAYS);
    auto* pb = new Printer(new PrinterToFile(b.c_str(), "w"), D_ALWAYS);
    // These references keep both printers alive while they take turns in the slot. Without them a
    // swap would free the printer it replaces, and the loop would later install a dangling
    // pointer.
    pa->get_ref("test");
    pb->get_ref("test");
    Printer::setDefPrinter(pa);
    const int kThreads = 6, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "thread %d line %d end\n", t, i);
        });
    // The swaps run while the threads print, so a line may land in either file, and the files are
    // joined before counting.
    for (int i = 0; i < 200; ++i) Printer::setDefPrinter(i % 2 ? pa : pb);
    // The threads must end before the slot is cleared, or late lines would go to standard error
    // and be missing from the count.
    for (auto& th : threads) th.join();
    Printer::setDefPrinter(nullptr);
    pa->rel_ref("test");
    pb->rel_ref("test");

    std::vector<int> next(kThreads, 0);
    int total = 0;
    std::string merged = slurp(a) + slurp(b);
    std::istringstream in(merged);
    for (std::string line; std::getline(in, line); ++total) {
        int t = -1, i = -1;
        char end[8] = {};
        // A torn line, or two lines run together, would fail to parse here or leave something
        // other than end in the last word.
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d %3s", &t, &i, end), 3) << line;
        ASSERT_STREQ(end, "end");
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
    }
    // 6 threads with 400 lines make 2400.
    EXPECT_EQ(total, kThreads * kLines);
}

TEST(Catalog, SameArgumentsTable) {
    // Two formats agree when they take the same argument types at the same positions, whatever
    // their order, widths or other words. A * takes an int of its own, so %*d agrees with %d %d,
    // and %% takes nothing. %lu and %lx agree, while %d and %ld do not.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"%s %d\n", "%1$s %2$d\n", true},
        {"%1$s %2$d", "%2$d then %1$s", true},
        {"%1$-16s %6$d", "%1$s %6$5d", true},
        {"%s", "%d", false},
        {"%d", "%ld", false},
        {"%s", "%s %n", false},
        {"%s", "", false},
        {"%*d", "%d %d", true},
        {"100%% %s", "%s", true},
        {"%lu %lld %f %p", "%lx %llu %g %p", true},
        {"%f", "%Lf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(Catalog::sameArguments(c.a, c.b), c.same);
    }
}

// A default is compared by its text, not its address: one buffer that holds
// first a format the catalog's text fits and then one it does not (and back)
// gets the catalog's text only while the format fits.
TEST(Catalog, AReusedDefaultBufferIsCheckedByItsText) {
    ASSERT_TRUE(Catalog::open());
    // The steps reuse this one address, so an answer remembered by address alone would be wrong at
    // the next step.
    char def[128];
    const char* catalogText = nullptr;
    // The fourth step differs from the version text only in its last argument, a string for an
    // int, and that is enough to refuse the catalog's text.
    struct Step {
        const char* def;
        bool fromCatalog;
    } steps[] = {
        {kVersionDefault, true},
        {"%1$d then %2$d\n", false},
        {kVersionDefault, true},
        {"DEFAULT %1$s %2$s %3$s %4$s %5$s %6$s\n", false},
        {"DEFAULT %1$s %2$s %3$s %4$s %5$s %6$d\n", true},
    };
    // The second round brings back texts that have been answered before, so a remembered answer is
    // checked as well.
    for (int round = 0; round < 2; ++round) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.def);
            std::snprintf(def, sizeof def, "%s", step.def);
            const char* got = Catalog::text(1, 1, def);
            if (step.fromCatalog) {
                EXPECT_NE(got, def);
                if (catalogText == nullptr) catalogText = got;
                // The catalog's text keeps its address from call to call, and a refused one gives
                // back the caller's own pointer, so comparing addresses tells the two apart.
                EXPECT_EQ(got, catalogText);
                EXPECT_TRUE(Catalog::sameArguments(def, got)) << got;
            } else {
                EXPECT_EQ(got, def);
            }
        }
    }
    // A message the catalog lacks answers its default, each time.
    std::snprintf(def, sizeof def, "%s", "first %s\n");
    EXPECT_EQ(Catalog::text(1, 999, def), def);
    EXPECT_EQ(Catalog::text(1, 999, def), def);
    EXPECT_EQ(Catalog::text(1, 999, nullptr), nullptr);
}

TEST(Command, NameIsSettable) {
    EXPECT_STRNE(dprintf_command(), "");
    const char* before = dprintf_command();
    Printer p;
    // The second argument becomes the command name for the whole process, although the call is
    // made on one printer.
    EXPECT_EQ(p.catalog("quarv.cat", "qvtest", 0), 0);
    EXPECT_STREQ(dprintf_command(), "qvtest");
    EXPECT_NE(before, nullptr);  // an earlier pointer stays readable
    EXPECT_GE(std::string(before).size(), 1u);
}

}  // namespace
