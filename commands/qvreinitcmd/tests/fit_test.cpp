// The pieces of qvreinitcmd that need no database: the least-squares fit,
// the measurement file, the node average and the environment numbers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/qvreinitcmd/Qvreinitcmd.h"
#include "energy/CoEffsFromFile.h"
#include "energy/QvEnergyUtil.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// Keeps the order of the list, so position i in each vector of a fit belongs to the same
// measurement point.
Vector<double> vec(std::initializer_list<double> l) {
    Vector<double> v;
    for (double x : l) v.insert(x);
    return v;
}

// Keeps a text on disk for as long as the object lives. Do not copy one: both copies would hold
// the same path, and the first destructor would remove the file under the other.
struct TempFile {
    TempFile(const std::string& text) {
        // mkstemp writes the unique name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/qvreinit-fit-XXXXXX";
        const int fd = mkstemp(t);
        EXPECT_GE(fd, 0);
        close(fd);
        path = t;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the text is complete on disk before a test opens the path.
        std::ofstream(path) << text;
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

// Seven measurement points from known coefficients: power = 1.5*P0 + 40*TPI + 10
// and CPI_FN = 0.8*CPI_F0 + 12*TPI + 0.3, with TPI = X2 / X1 / 64.
std::string dataFile() {
    // Point 0 as an example: TPI = 64 / 128 / 64 = 0.0078125, so the power is 150 + 0.3125 + 10 =
    // 160.3125 and CPI_FN is 0.8 + 0.09375 + 0.3 = 1.19375.
    const double X1[7] = {128, 256, 512, 64, 1024, 100, 300};
    const double X2[7] = {64, 32, 1024, 64, 128, 500, 30};
    const double P0[7] = {100, 120, 90, 150, 110, 95, 130};
    const double C0[7] = {1.0, 1.4, 0.9, 2.2, 1.1, 0.7, 1.8};
    double Y1[7], CN[7];
    for (int i = 0; i < 7; ++i) {
        const double tpi = X2[i] / X1[i] / 64;
        Y1[i] = 1.5 * P0[i] + 40 * tpi + 10;
        CN[i] = 0.8 * C0[i] + 12 * tpi + 0.3;
    }
    std::ostringstream s;
    // 17 significant digits bring a double back unchanged. The default of 6 would round the values
    // and could push the recovered coefficients outside the tests' 1e-6 tolerance.
    s.precision(17);
    // The position of a line is its meaning to handle_optionA. Y1 fills the first two lines, so
    // the test does not show which of them the power fit reads.
    const double* rows[7] = {Y1, Y1, X1, X2, C0, CN, P0};
    for (const double* row : rows) {
        for (int i = 0; i < 7; ++i) s << row[i] << (i < 6 ? " " : "\n");
    }
    return s.str();
}

}  // namespace

TEST(Fit, KnownPlaneIsRecovered) {
    // y = 2*x1 - 3*x2 + 5 at points that span the plane.
    const Vector<double> x1 = vec({0, 1, 2, 3, 4}), x2 = vec({1, 0, 2, 1, 3});
    Vector<double> y;
    // Gives y = 2, 7, 3, 8, 4. The fit returns the factor of x1 first, then that of x2, then the
    // constant.
    for (int i = 0; i < 5; ++i) y.insert(2 * x1[i] - 3 * x2[i] + 5);
    Vector<double> k;
    ASSERT_EQ(QvEnergyUtil::cal_coefficients(y, x1, x2, k), 0);
    ASSERT_EQ(k.size(), 3);
    EXPECT_NEAR(k[0], 2, 1e-9);
    EXPECT_NEAR(k[1], -3, 1e-9);
    EXPECT_NEAR(k[2], 5, 1e-9);
}

TEST(Fit, NoisyPointsGiveTheLeastSquaresPlane) {
    // No plane passes through these points: the least-squares one leaves a
    // residual orthogonal to each of the three columns.
    const Vector<double> x1 = vec({0, 1, 2, 3, 4, 5}), x2 = vec({0, 1, 1, 0, 2, 1});
    const Vector<double> y = vec({1.1, 2.9, 4.2, 3.8, 7.1, 6.0});
    Vector<double> k;
    ASSERT_EQ(QvEnergyUtil::cal_coefficients(y, x1, x2, k), 0);
    // One sum for each column of the fit: x1, x2 and the constant column of ones (r0). With
    // independent columns only the least-squares plane brings all three to zero, so no expected
    // coefficients need to be written down.
    double r1 = 0, r2 = 0, r0 = 0;
    for (int i = 0; i < 6; ++i) {
        const double res = y[i] - (k[0] * x1[i] + k[1] * x2[i] + k[2]);
        r1 += res * x1[i];
        r2 += res * x2[i];
        r0 += res;
    }
    EXPECT_NEAR(r1, 0, 1e-9);
    EXPECT_NEAR(r2, 0, 1e-9);
    EXPECT_NEAR(r0, 0, 1e-9);
}

TEST(Fit, Refusals) {
    // Starts with one element so that a refusal which cleared the result or appended to it would
    // show in the size.
    Vector<double> k = vec({7});
    struct Case {
        const char* what;
        Vector<double> y, x1, x2;
    };
    // In the singular cases one column repeats another: x2 = 2 * x1, or a constant x1 that matches
    // the column of ones. Two points cannot fix three unknowns.
    const Case cases[] = {
        {"singular: x2 a multiple of x1", vec({1, 2, 3, 4}), vec({1, 2, 3, 4}), vec({2, 4, 6, 8})},
        {"singular: constant x1", vec({1, 2, 3, 4}), vec({1, 1, 1, 1}), vec({0, 1, 2, 3})},
        {"too few points", vec({1, 2}), vec({1, 2}), vec({0, 1})},
        {"lengths differ", vec({1, 2, 3}), vec({1, 2, 3, 4}), vec({0, 1, 5})},
        {"not finite", vec({1, 2, 3, 4}), vec({1, INFINITY, 3, 4}), vec({0, 1, 5, 2})},
        {"nan", vec({1, NAN, 3, 4}), vec({1, 2, 3, 4}), vec({0, 1, 5, 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(QvEnergyUtil::cal_coefficients(c.y, c.x1, c.x2, k), 0);
        // ASSERT, because k is shared by the cases and a changed vector would spoil the check in
        // the next one.
        ASSERT_EQ(k.size(), 1);
    }
}

TEST(MeasurementFile, KnownCoefficientsComeBack) {
    TempFile f(dataFile());
    Vector<double> p, t;
    ASSERT_EQ(qvreinit::handle_optionA(f.path.c_str(), p, t), 0);
    ASSERT_EQ(p.size(), 3);
    ASSERT_EQ(t.size(), 3);
    EXPECT_NEAR(p[0], 1.5, 1e-6);
    EXPECT_NEAR(p[1], 40, 1e-6);
    EXPECT_NEAR(p[2], 10, 1e-6);
    EXPECT_NEAR(t[0], 0.8, 1e-6);
    EXPECT_NEAR(t[1], 12, 1e-6);
    EXPECT_NEAR(t[2], 0.3, 1e-6);
}

TEST(MeasurementFile, BadFiles) {
    const std::string good = dataFile();
    struct Case {
        const char* what;
        std::string text;
        int rc;
    };
    // For six lines, the search for a newline starts at size - 2, just before the final one, and
    // so finds the end of line six; the + 1 keeps that newline. The short and wordy cases replace
    // the first line and leave the other six intact.
    const Case cases[] = {
        {"eight lines", good + "1 2 3 4 5 6 7\n", -3},
        {"six lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), -4},
        {"a short line", "1 2 3\n" + good.substr(good.find('\n') + 1), -4},
        {"a word that is no number", "1 2 3 4 5 6 x\n" + good.substr(good.find('\n') + 1), -4},
        // X2 all 0: TPI is 0 at every point and the power fit is singular.
        {"a singular fit",
         "1 2 3 4 5 6 7\n1 2 3 4 5 6 7\n1 1 1 1 1 1 1\n0 0 0 0 0 0 0\n1 2 3 4 5 6 7\n"
         "1 2 3 4 5 6 7\n1 2 3 4 5 6 7\n",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.text);
        Vector<double> p, t;
        EXPECT_EQ(qvreinit::handle_optionA(f.path.c_str(), p, t), c.rc);
    }
    Vector<double> p, t;
    EXPECT_EQ(qvreinit::handle_optionA("/no/such/file", p, t), -2);
    // An empty name gives -1, the same value as the singular fit above, so a caller cannot tell
    // the two apart by the number.
    EXPECT_EQ(qvreinit::handle_optionA("", p, t), -1);
}

TEST(NodeAverage, NodesCountOnceEachAndOtherFrequenciesAreRefused) {
    NodeCoEfficients all;
    auto set = [](double a) {
        auto* c = new QvCoEfficients();
        c->addRow(1000, a, 1, 1, 1, 1, 1);
        c->addRow(2000, 0, 0, 0, 0, 0, 0);
        return c;
    };
    // addMachine returns the number of the node set the machine joined. Equal coefficients share a
    // set, so n1 and n2 are both in set 1, and n3 with a = 5 opens set 2.
    EXPECT_EQ(all.addMachine("n1", set(2.0)), 1);
    EXPECT_EQ(all.addMachine("n2", set(2.0)), 1);
    EXPECT_EQ(all.addMachine("n3", set(5.0)), 2);
    EXPECT_EQ(all.MachNumOfNodeSet(1), 2);
    QvCoEfficients avg;
    Vector<string> bad;
    ASSERT_EQ(qvreinit::cal_coeff_avg(all, avg, bad), 0);
    ASSERT_EQ(avg.rows(), 2);
    // Weighted by machines, not by sets: (2 + 2 + 5) / 3 = 3, where the mean of the two sets would
    // be 3.5.
    EXPECT_DOUBLE_EQ(avg.a[0], 3.0);
    EXPECT_EQ(avg.frequencies[1], 2000);

    // Lacks the 2000 row, so its frequencies differ from those of the first set.
    auto* other = new QvCoEfficients();
    other->addRow(1000, 1, 1, 1, 1, 1, 1);
    all.addMachine("n4", other);
    QvCoEfficients none;
    EXPECT_EQ(qvreinit::cal_coeff_avg(all, none, bad), -1);
    EXPECT_EQ(none.rows(), 0);
    // bad was also passed to the successful call, so a size of 1 shows that call named no node.
    ASSERT_EQ(bad.size(), 1);
    EXPECT_STREQ(bad[0].c_str(), "n4");
}

TEST(Environment, GetNum) {
    struct Case {
        const char* value;
        double want;
    };
    const Case cases[] = {{"2E3", 2000}, {"3.0e9", 3e9}, {"1.5", 1.5}, {"4e-2", 0.04}, {nullptr, -1}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("QVREINIT_NUM", c.value, 1);
        else
            unsetenv("QVREINIT_NUM");
        EXPECT_DOUBLE_EQ(qvreinit::getNum("QVREINIT_NUM"), c.want) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, so the variable must not stay behind for later
    // tests.
    unsetenv("QVREINIT_NUM");
}

TEST(CoefficientFile, Forms) {
    struct Case {
        const char* what;
        std::string text;
        int rows;  // -1: refused
    };
    const Case cases[] = {
        {"comments, blanks and spaces", "# node1\n\n  1000 : 1, 2 ,3,4,5,6\n2000:0,0,0,0,0,0\r\n", 2},
        {"five values", "1000:1,2,3,4,5\n", -1},
        {"seven values", "1000:1,2,3,4,5,6,7\n", -1},
        {"no frequency", ":1,2,3,4,5,6\n", -1},
        {"a frequency twice", "1000:1,2,3,4,5,6\n1000:1,2,3,4,5,6\n", -1},
        {"a value that is not finite", "1000:1,2,nan,4,5,6\n", -1},
        {"trailing text", "1000:1,2,3,4,5,6 x\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.text);
        CoEffsFromFile r;
        const int rc = r.ReadCoefficientsFromFile(f.path.c_str());
        QvCoEfficients out;
        if (c.rows < 0) {
            // A refused file must fail twice, in the read and in the conversion, so a caller that
            // goes on after the failed read still gets no coefficients.
            EXPECT_NE(rc, 0);
            EXPECT_EQ(r.VecToCoEfficients(out), -1);
        } else {
            ASSERT_EQ(rc, 0) << r.energy_err_reason.c_str();
            ASSERT_EQ(r.VecToCoEfficients(out), 0);
            EXPECT_EQ(out.rows(), c.rows);
            EXPECT_DOUBLE_EQ(out.b[0], 2);
        }
    }
}

TEST(EnergyLine, JoulesTimeAndAveragePower) {
    struct Case {
        unsigned long long power[2], eltime[2];
        std::string line;
    };
    // First case: 5000000 microjoules over 2000000 microseconds is 5 J in 2 s, or 2 W. In the
    // last, 999999 microjoules become 0 whole joules before the division, so the power is 0 and
    // not 1.
    const Case cases[] = {
        {{1000000, 6000000}, {10, 2000010}, "Energy(J): 5 Time(us): 2000000 AvgPower(W): 2\n"},
        {{0, 3000000}, {7, 7}, "Energy(J): 3 Time(us): 1 AvgPower(W): 3000000\n"},
        {{0, 999999}, {0, 500000}, "Energy(J): 0 Time(us): 500000 AvgPower(W): 0\n"},
    };
    for (const Case& c : cases) {
        LogCapture log(D_ALWAYS);
        qvreinit::print_pt(c.power, c.eltime);
        EXPECT_EQ(log.take(), c.line);
    }
}

TEST(Turbo, EachAnswerOfTheProcessor) {
    struct Case {
        bool turbo;
        int rc;
        std::string out;
    };
    const Case cases[] = {{true, 1, "CPU Turbo mode is enabled.\n"}, {false, 0, ""}};
    for (const Case& c : cases) {
        // The unary plus turns each lambda into a plain function pointer. Without it the two
        // branches would have different closure types and no common type for the conditional.
        qvreinit::turbo_available = c.turbo ? +[] { return true; } : +[] { return false; };
        char prog[] = "qvreinitcmd", opt[] = "-t";
        char* argv[] = {prog, opt, nullptr};
        testing::internal::CaptureStdout();
        const int rc = qvreinitcmd_main(2, argv);
        std::fflush(stdout);
        // The capture ends here, before rc is checked, so that a failure message about rc is not
        // swallowed by the captured output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(rc, c.rc);
    }
}
