/*
 * Prepares a cluster's energy coefficients: it measures a benchmark, fits coefficients from
 * measured data, averages the files of many nodes into one set, and stores, compares or removes
 * that set in the database. qvreinitcmd_main starts the command frame and calls run, which reads
 * the options into one record and then carries them out in a fixed order, whatever their order on
 * the command line. Options that need the database go through init_database, which also leaves the
 * cluster's id in local_cluster_id for the functions that read and write rows. The exit status is
 * gathered in g_rc.
 */
#include "commands/qvreinitcmd/Qvreinitcmd.h"

#include <dirent.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/common/QvGetOpt.h"
#include "base_class/DBCondition.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/cmdutil/CmdMessages.h"
#include "config/MachineTable.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/parser/MasterConfigData.h"
#include "energy/CoEffsFromFile.h"
#include "energy/EnergyUsage.h"
#include "energy/HwUsage.h"
#include "energy/QvEnergyUtil.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr uint64_t Out = CmdMsg::PlainFlags;  // standard output
constexpr uint64_t Log = D_ALWAYS;            // the log's error lines
constexpr uint64_t Trace = D_FULLDEBUG | D_DISPLAY;

const char* const UsageText =
    "%1$s: Usage: qvreinitcmd -? | -H | -v | -r | [-e] [-t] [-f] [-n] [-c] [-p benchmark] [-a fname] [-m fname] "
    "[-l dir] [-e ETAG|COEFFS]\n";
const char* const HelpText =
    "%1$s: Usage: qvreinitcmd -? | -H | -v | [-t] [-f] [-n] [-c] [-p benchmark] [-a fname] [-m fname] [-l dir]\n\n"
    "                Options:\n\n"
    "                -?  Provides a short usage message.\n\n"
    "                -H  Provides extended help information.\n\n"
    "                -v  Outputs the name of the command, release number, service level,\n"
    "                service level date, and operating system used to build the command.\n\n"
    "                -e  ETAG|COEFFS \n"
    "                    ETAG: check if any energy tag expired.\n"
    "                    COEFFS: check if any energy coefficients expired.\n\n"
    "                -t  check if turbo mode is disabled.\n\n"
    "                -f  get the nominal frequency of the node.\n\n"
    "                -n  get the compute nodes name list of the cluster.\n\n"
    "                -c  calculate gips and gbs according to the environment variables value.\n\n"
    "                -p  benchmark \n"
    "                    benchmark binary.\n\n"
    "                -a  data_file \n"
    "                    read data from the data_file, do multiple linear regression to \n"
    "                    generate the energy coefficients of the frequency.\n\n"
    "                -m  coeff_file \n"
    "                    compare the coefficients value in file coeff_file with the value \n"
    "                    which saved in the database.\n\n"
    "                -l  dir_name \n"
    "                    load the coefficients into the database.\n\n"
    "                -r  remove the coefficients from the database.\n\n"
    "                \n";

void usage() { dprintfx(Out, UsageText, MyName); }
void help() { dprintfx(Out, HelpText, MyName); }

int g_rc = 0;
void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

// Database id of this cluster, looked up anew by init_database. -1 means that none was found; the
// functions working on rows refuse ids under 1.
int local_cluster_id = -1;
// The library is opened once; later actions take the first outcome.
int g_api_state = 1;  // 1 not tried, 0 open, -1 failed

int becomeQVApiProcess() {
    // initLibrary answers with a negative number when the command may go on, as CmdFrame::start
    // and firstPass do, so the negative case is the success here and becomes 0.
    if (g_api_state == 1) g_api_state = CmdFrame::initLibrary(true) < 0 ? 0 : -1;
    return g_api_state;
}

// Set once the pool is up. It keeps init_database from opening a second pool when several options
// need the database, and tells qvreinitcmd_main whether there is one to end.
bool g_pool = false;

// Returns 0 with the pool open, 1 when the database is not configured or the pool fails, -1 when
// the library does not open. A 0 does not promise a known cluster: local_cluster_id may still be
// -1, so callers check it or pass it to a function that does.
int init_database() {
    if (becomeQVApiProcess() != 0) return -1;
    const MasterConfigData master = QvConfigReader::masterConfig();
    // The flag alone is not enough: the pool is opened by the stanza's name, so an empty name also
    // counts as no database.
    if (!(master._flags & MasterConfigData::SOURCE_IS_DB) || master.odbc_stanza.length() == 0) {
        dprintfx(Out, "DB is not configured for Quarvl.\n");
        return 1;
    }
    if (!g_pool) {
        if (DBConnectionPool::initFromConfig(master.odbc_stanza.c_str(), 2, 2) != 0) {
            // g_pool is still false here, so the end of the command would not clean up after the
            // failed start.
            DBConnectionPool::terminate();
            dprintfx(Out, "Failed to initialize database.\n");
            return 1;
        }
        g_pool = true;
    }
    // Cleared before the look-up, so that a failed one cannot leave the id from an earlier call
    // behind.
    local_cluster_id = -1;
    if (QvConfig::this_cluster != nullptr) {
        TxObject tx(DBConnectionPool::Instance());
        if (tx.getConnection() != nullptr)
            local_cluster_id = TQV_Cluster::lookupID(tx, QvConfig::this_cluster->name().c_str());
    }
    return 0;
}

// Limits a query or a delete to one cluster's rows. In rm_coeffs_expired this condition is what
// keeps the other clusters' coefficients in the table.
DBCondition ofCluster(int cluster) {
    DBCondition c;
    c.equals("clusterID", cluster);
    return c;
}

// Adds the cluster's stored rows to out, which is not emptied first. After a fetch error out may
// hold part of the rows, so use it only when the result is 0. A cluster without rows is a success
// that adds nothing.
int read_coeffs_from_db(int cluster, QvCoEfficients& out) {
    static const char* const fn = "int read_coeffs_from_db(int, QvCoEfficients&)";
    if (cluster < 1) return 1;
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        dprintfx(Log, "%s: Could not get connection from the connection pool!\n", fn);
        return 1;
    }
    tx.setAutoCommit(false);
    TQVR_EnergyCoEfficients row;
    row.setBitMap(0xfd);
    if (tx.query(row, ofCluster(cluster)) != 0) {
        dprintfx(Out, "Error: %s: Failed to query coefficients from DB.\n", fn);
        return 1;
    }
    int status;
    while ((status = tx.fetch(row)) == 0) {
        const double v[6] = {row.coeff_a, row.coeff_b, row.coeff_c, row.coeff_d, row.coeff_e, row.coeff_f};
        bool zero = true;
        // A row is passed over when all six values are under 0.000001; a single value of 0.5 is
        // enough to keep it.
        for (double x : v) zero = zero && x < 0.000001;
        if (!zero) out.addRow(row.frequency, v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    // Any nonzero status ends the loop, but only NO_DATA says that the rows ran out. Anything else
    // means that the set is incomplete.
    if (status != TxObject::NO_DATA) {
        dprintfx(Out, "Error: %s: Not all coefficients records are read out from DB.\n", fn);
        return 1;
    }
    return 0;
}

// Stores the whole set in one transaction, so either all its frequencies arrive or none. It only
// inserts: rows already held for the cluster are not removed here, that is the work of -r. An
// empty set or a cluster id under 1 is a failure, not a silent success.
int load_coeffs_into_db(int cluster, QvCoEfficients& coeffs) {
    static const char* const fn = "int load_coeffs_into_db(int, QvCoEfficients&)";
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        dprintfx(Log, "%s: Cannot get a connection from the database connection pool.\n", MyName);
        return 1;
    }
    if (coeffs.rows() == 0 || cluster < 1) return 1;
    tx.setAutoCommit(false);
    TQVR_EnergyCoEfficients row;
    row.setBitMap(0xff);
    for (int i = 0; i < coeffs.rows(); ++i) {
        double v[6];
        coeffs.row(i, v);
        row.frequency = coeffs.frequencies[i];
        row.clusterID = cluster;
        row.coeff_a = v[0];
        row.coeff_b = v[1];
        row.coeff_c = v[2];
        row.coeff_d = v[3];
        row.coeff_e = v[4];
        row.coeff_f = v[5];
        if (const int st = tx.insert(row); st != 0) {
            dprintfx(Log, "%s: Failed to insert table TQVR_EnergyCoEfficients with frequency=%d, error code = %d.\n",
                     fn, row.frequency, st);
            // Auto-commit is off, so this also takes back the rows of earlier rounds: if the third
            // of five frequencies fails, the first two go as well.
            tx.rollback();
            return 1;
        }
    }
    return tx.commit() == 0 ? 0 : 1;
}

// Deletes all coefficient rows of the cluster. Despite the name no age is tested.
int rm_coeffs_expired(int cluster) {
    static const char* const fn = "int rm_coeffs_expired(int)";
    if (cluster < 1) return 1;
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        dprintfx(Log, "%s: Could not get connection from the connection pool!\n", fn);
        return 1;
    }
    tx.setAutoCommit(false);
    TQVR_EnergyCoEfficients row;
    if (tx.del(row, ofCluster(cluster)) != 0) {
        tx.rollback();
        return 1;
    }
    return tx.commit() == 0 ? 0 : 1;
}

// "-e ETAG": 0 when the cluster has no tag rows, else 1.
int check_etags() {
    // The id is tested as well because init_database can return 0 without a cluster. A query for
    // id -1 that found no rows would otherwise pass for a cluster without tags.
    if (init_database() != 0 || local_cluster_id <= 0) return 1;
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        dprintfx(Out, "Failed to get available connection from the connection pool.\n");
        return 1;
    }
    tx.setAutoCommit(false);
    TQVR_EnergyPolicyTag row;
    row.setBitMap(TQVR_EnergyPolicyTag::COL_ENERGY_TAG_NAME);
    // One fetch settles the question: a single row of the cluster is enough for the answer 1, and
    // its age is not looked at.
    const int st = tx.query(row, ofCluster(local_cluster_id)) == 0 ? tx.fetch(row) : -1;
    if (st == TxObject::NO_DATA) return 0;
    if (st == 0) {
        dprintfx(Out, "Expired energy tags have been detected,\n");
        dprintfx(Out, "remove them before the energy initialization.\n");
    } else {
        dprintfx(Out, "Failed to query energy policy tag from DB.\n");
    }
    return 1;
}

// "-e COEFFS": 0 when the cluster has no coefficients, else 1.
int check_coeffs() {
    QvCoEfficients set;
    // Rows that read_coeffs_from_db passes over as zero do not count, so a cluster holding nothing
    // else answers 0. An unknown cluster answers 1, because the read refuses its id.
    if (init_database() != 0 || read_coeffs_from_db(local_cluster_id, set) != 0) return 1;
    if (set.rows() == 0) return 0;
    dprintfx(Out, "Expired energy coefficients have been detected,\n");
    dprintfx(Out, "remove them before the energy initialization.\n");
    return 1;
}

// Prints the machines whose startd runs here according to their configuration object, and returns
// -1 when there are none. The names are copied first, so the look-ups by name start after the
// traversal has ended.
int handle_optionN() {
    if (becomeQVApiProcess() != 0) return -1;
    std::vector<std::string> names;
    MachineTable::traverse([&](Machine* m) { names.emplace_back(m->name().c_str()); });
    int n = 0;
    for (const std::string& name : names) {
        QvMachine* m = QvMachine::find_machine(name.c_str());
        if (m == nullptr) continue;
        if (m->startd_runs_here()) {
            dprintfx(Out, "%s\n", name.c_str());
            ++n;
        }
        // Gives back the reference from find_machine, for printed and unprinted machines alike. A
        // new early exit from the loop body must do this too.
        m->rel_ref(__func__);
    }
    return n > 0 ? 0 : -1;
}

// 1 equal, 0 different, -1 when the database or the file cannot be read.
int handle_optionM(const char* file) {
    QvCoEfficients stored;
    if (init_database() != 0 || read_coeffs_from_db(local_cluster_id, stored) != 0) return -1;
    stored.displayCoEfficients(1);
    CoEffsFromFile fromFile;
    if (fromFile.ReadCoefficientsFromFile(file) != 0) {
        dprintfx(Log, "%s\n", fromFile.energy_err_reason.c_str());
        return -1;
    }
    fromFile.print_file_coefficients();
    QvCoEfficients mine;
    // A file that was read but cannot be turned into a set counts as different, not as unreadable.
    // Both end as exit status 1 in run.
    const int same = fromFile.VecToCoEfficients(mine) == 0 && QvCoEfficients::matches(stored, mine, true) ? 1 : 0;
    dprintfx(Trace, "The coefficients are %s with the data in the database\n", same ? "same" : "not same");
    return same;
}

// Files seen per threading mode. The counts are never reset; handle_optionL only asks whether both
// are above zero.
int st_files = 0, ht_files = 0;

// Reads the coefficient files of a directory, averages them over the nodes into coeffRes and
// stores the average. errNodes receives the hosts whose file could not be read, or whose
// frequencies differ from those of the first set. The database is opened last, so a bad directory
// or unlike sets end the work before anything is written.
int handle_optionL(const char* coeff_dir, QvCoEfficients& coeffRes, Vector<string>& errNodes) {
    DIR* d = opendir(coeff_dir);
    if (d == nullptr) {
        dprintfx(Out, "Error: bad coefficinets directory name %s.\n", coeff_dir);
        return -1;
    }
    NodeCoEfficients all;
    int result = 0;
    while (const dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // A name is "coeff.", a mode of two letters and a dot, then the host: coeff.st.node1 gives
        // the mode "st." at offset 6 and the host node1 at offset 9. Ten characters are the least
        // that leave room for a host.
        if (std::strncmp(name, "coeff.", 6) != 0 || std::strlen(name) < 10) {
            dprintfx(Out, "WARN: %s is not an energy coefficients file.\n", name);
            continue;
        }
        const std::string mode(name + 6, 3);
        dprintfx(Trace, "The threading mode is %s\n", mode.c_str());
        if (mode == "st.") {
            ++st_files;
        } else if (mode == "ht.") {
            ++ht_files;
        } else {
            dprintfx(Out, "WARN: %s is not an energy coefficients file.\n", name);
            continue;
        }
        // Tested after each count, so the first file of the second mode stops the load before any
        // averaging. This return leaves the loop early and must close the directory itself.
        if (st_files > 0 && ht_files > 0) {
            dprintfx(Out, "ERROR: The threading mode is not same in the cluster! Please check.\n");
            closedir(d);
            return -1;
        }
        const std::string path = std::string(coeff_dir) + "/" + name;
        CoEffsFromFile file;
        result = file.ReadCoefficientsFromFile(path.c_str());
        if (result != 0) {
            dprintfx(Log, "%s\n", file.energy_err_reason.c_str());
            errNodes.insert(string(name + 9));
            continue;
        }
        file.print_file_coefficients();
        auto* set = new QvCoEfficients();
        if (file.VecToCoEfficients(*set) != 0) {
            // A set that cannot be filled has not been handed to the collection yet, so it is
            // freed here.
            delete set;
            continue;
        }
        all.addMachine(name + 9, set);
    }
    closedir(d);
    // Without a usable set there is nothing to average, and the outcome of the last read is passed
    // on. A directory without coefficient files gives 0 and leaves the database untouched.
    if (all.nodes() == 0) return result;
    dprintfx(Trace, "=== Dump all coefficients data ===\n");
    all.displayNodeCoEfficients(true);
    // Node sets are numbered from 1, while nodes are numbered from 0.
    for (int j = 1; j <= all.nodeSets(); ++j)
        dprintfx(Trace, "[%d] the number of nodes = %d\n", j, all.MachNumOfNodeSet(j));
    if (qvreinit::cal_coeff_avg(all, coeffRes, errNodes) != 0) return -1;
    coeffRes.displayCoEfficients(1);
    if (const int rc = init_database(); rc != 0) {
        dprintfx(Out, "Failed to connect to the database.\n");
        return rc;
    }
    return load_coeffs_into_db(local_cluster_id, coeffRes);
}

// Asks the processor: cpuid leaf 6 reports turbo in bit 1 of EAX, hence the mask 0x2. Builds for
// other architectures answer false, so -t finds nothing to complain about there.
bool cpuidTurbo() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 6, b = 0, c = 0, d = 0;
    __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
    return (a & 0x2) != 0;
#else
    return false;
#endif
}

// Works from environment variables alone and always returns 0. A missing counter comes out of
// getNum as -1, a missing integer as 0.
int handle_optionC() {
    const double instructions = qvreinit::getNum("INSTRUCTIONS_RETIRED");
    const double cycles = qvreinit::getNum("UNHALTED_CORE_CYCLES");
    const double membytes = qvreinit::getNum("MEMBYTES");
    auto integer = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::atoi(v) : 0;
    };
    const int power = integer("MEASURED_POWER"), cores = integer("CORESNUM"), nominal = integer("NOMINAL_FREQ"),
              def = integer("DEF_FREQ");
    const char* et = std::getenv("ELAPSE_TIME");
    const long long elapse_us = et ? std::atoll(et) : 0;
    double seconds = static_cast<double>(elapse_us) / 1000000.0;
    dprintfx(Trace, "CORE peroformance counters:\n");
    dprintfx(Trace, "    UNHALTED_CORE_CYCLES    = %f\n", cycles);
    dprintfx(Trace, "    INSTRUCTIONS_RETIRED    = %f\n", instructions);
    dprintfx(Trace, "UNCORE peroformance counters:\n");
    dprintfx(Trace, "    MEMBYTES                = %f\n", membytes);
    dprintfx(Trace, "\nelapse_time = %f, power = %d, cores = %d, norminal freq = %d, def freq = %d.\n\n", seconds,
             power, cores, nominal, def);
    // Avoids a division by zero when ELAPSE_TIME is absent or 0; the trace above still shows the
    // 0. With 4e10 instructions and ELAPSE_TIME=2000000 the time is 2 seconds and gips is 20.
    if (seconds == 0) seconds = 1;
    dprintfx(Out, "gips = %f, gbs = %f\n", instructions / seconds / 1e9, membytes / seconds / 1e9);
    return 0;
}

// The energy counter (microjoules): false when it cannot be read.
bool get_power(unsigned long long& out) {
    enrusage e{};
    const bool ok = getearusage(&e) == 0;
    // Written on failure too, so callers must look at the result before using the value.
    out = e.energy1_input;
    return ok;
}

unsigned long long nowUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned long long>(tv.tv_sec) * 1000000ULL + static_cast<unsigned long long>(tv.tv_usec);
}

// Traces bare numbers without labels, so the order of this list is the only key to which counter
// is which.
void print_hru(const hwrusage* h) {
    for (unsigned long long v :
         {h->cycles, h->instructions, h->branch_instructions, h->branch_misses, h->cache_references, h->cache_misses,
          h->bus_cycles, h->membytes_xferred, h->netbytes_xferred, h->flops, h->tstamp})
        dprintfx(Trace, "%llu\n", v);
}

// b is the reading before the run and a the one after. The counters are unsigned, so swapping the
// arguments would wrap the differences to huge numbers. Cycles, instructions and membytes go to
// standard output, the rest to the trace.
void print_deltahru(const hwrusage* b, const hwrusage* a) {
    dprintfx(Out, "          CYCLES : %llu\n", a->cycles - b->cycles);
    dprintfx(Out, "    INSTRUCTIONS : %llu\n", a->instructions - b->instructions);
    dprintfx(Trace, "        BRANCHES : %llu\n", a->branch_instructions - b->branch_instructions);
    dprintfx(Trace, "   BRANCH MISSES : %llu\n", a->branch_misses - b->branch_misses);
    dprintfx(Trace, "CACHE REFERENCES : %llu\n", a->cache_references - b->cache_references);
    dprintfx(Trace, "    CACHE MISSES : %llu\n", a->cache_misses - b->cache_misses);
    dprintfx(Trace, "      BUS CYCLES : %llu\n", a->bus_cycles - b->bus_cycles);
    dprintfx(Out, "        MEMBYTES : %llu\n", a->membytes_xferred - b->membytes_xferred);
    dprintfx(Trace, "        NETBYTES : %llu\n", a->netbytes_xferred - b->netbytes_xferred);
    dprintfx(Trace, "           FLOPS : %llu\n", a->flops - b->flops);
    dprintfx(Trace, "            TIME : %llu\n", a->tstamp - b->tstamp);
}

// Measures the benchmark in a child held until its counters are attached.
// Always without a shell: the program is run by name through the search path.
int handle_optionP(const char* bm) {
    dprintfx(Trace, "%s: Enter for benchmark %s\n", __func__, bm);
    hwrusage before{}, after{};
    unsigned long long power[2] = {0, 0}, eltime[2] = {0, 0};
    // No byte is ever written to either pipe; closing an end is the signal. The child closes
    // ready[1] to say that it has started, the parent closes go[1] to let it run, and the read
    // waiting at the other end then returns 0.
    int ready[2], go[2];
    if (pipe(ready) != 0) {
        dprintfx(Trace, "failed to create pipes.\n");
        return -1;
    }
    if (pipe(go) != 0) {
        close(ready[0]);
        close(ready[1]);
        dprintfx(Trace, "failed to create pipes.\n");
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        dprintfx(Trace, "failed to fork.\n");
        return -1;
    }
    if (child == 0) {
        close(ready[0]);
        // The child's own copy of the write end has to go, or its read on go would never see the
        // end of file and the benchmark would not start.
        close(go[1]);
        close(ready[1]);
        char c;
        // End of file gives 0 and leads on to execvp; only a read error leaves here.
        if (read(go[0], &c, 1) < 0) _exit(0);
        close(go[0]);
        char* const argv[] = {const_cast<char*>(bm), nullptr};
        execvp(bm, argv);
        _exit(0);
    }
    // The same rule on the parent's side: while its copy of ready[1] is open, the read below
    // cannot see the end of file.
    close(ready[1]);
    close(go[0]);
    char c;
    if (read(ready[0], &c, 1) < 0) dprintfx(Trace, "unable to read pipe.\n");
    close(ready[0]);
    int result = 0;
    // The child is still held before execvp, so the first readings contain none of the benchmark's
    // work. Its pid stays the same across execvp, so it also serves for the second reading.
    if (gethwrusage(child, &before) < 0 || !get_power(power[0])) {
        dprintfx(Trace, "Failed to get counters or power.\n");
        // The signal goes out before go[1] is closed; in the other order the child could get into
        // the benchmark first. waitpid then collects it, so that no zombie stays behind.
        kill(child, SIGTERM);
        close(go[1]);
        waitpid(child, nullptr, 0);
        gethwrusage(child, nullptr);
        return -1;
    }
    // Read last before the release, so that setting up the counters is not part of the measured
    // time.
    eltime[0] = nowUs();
    close(go[1]);
    int status = 0;
    // A signal can interrupt the wait. Without the retry the second readings could be taken while
    // the benchmark is still running.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    eltime[1] = nowUs();
    if (gethwrusage(child, &after) < 0 || !get_power(power[1])) {
        dprintfx(Trace, "Failed to get counters or power.\n");
        result = -1;
    } else {
        print_hru(&before);
        print_hru(&after);
        print_deltahru(&before, &after);
        qvreinit::print_pt(power, eltime);
    }
    gethwrusage(child, nullptr);
    dprintfx(Trace, "%s: Leave(%d) for benchmark %s\n", __func__, result, bm);
    return result;
}

// What secondPass found on the command line: a flag per option letter, and the words of those
// options that take one. A flag with a word is set only when the word is not empty.
struct Options {
    bool n = false, l = false, a = false, c = false, f = false, m = false, p = false, t = false, e = false, r = false;
    std::string lDir, aFile, mFile, pBench, eWord;
};

// Negative, so that it cannot be mistaken for an exit status; run returns any other value of
// secondPass as the command's result.
enum { GoOn = -1 };

int secondPass(int argc, char** argv, Options& o) {
    QvGetOpt opts(argc, argv, "e:tfnl:m:a:p:cr");
    char c = 0;
    // Shared by the options that take a word. When an option is repeated, the later word replaces
    // the earlier one.
    auto valued = [&](bool& flag, std::string& value) {
        const string v = opts.value();
        if (v.length() == 0) return false;
        flag = true;
        value = v.c_str();
        return true;
    };
    while (opts.next(&c) != -1) {
        bool ok = true;
        switch (c) {
        case 'n': o.n = true; break;
        case 't': o.t = true; break;
        case 'f': o.f = true; break;
        case 'c': o.c = true; break;
        case 'r': o.r = true; break;
        case 'l': ok = valued(o.l, o.lDir); break;
        case 'm': ok = valued(o.m, o.mFile); break;
        case 'a': ok = valued(o.a, o.aFile); break;
        case 'p': ok = valued(o.p, o.pBench); break;
        // The word must match exactly, so "etag" ends in the usage message. run relies on this: it
        // takes any word other than ETAG for COEFFS.
        case 'e': ok = valued(o.e, o.eWord) && (o.eWord == "ETAG" || o.eWord == "COEFFS"); break;
        default: ok = false; break;
        }
        if (!ok) {
            usage();
            return 1;
        }
    }
    return GoOn;
}

int run(int argc, char** argv) {
    int rc = CmdFrame::firstPass(argc, argv, "?Hv", usage, help, nullptr);
    // Zero or more is a final exit status, for instance after the help was asked for; a negative
    // value means that the second pass is to follow.
    if (rc >= 0) return rc;
    Options o;
    if ((rc = secondPass(argc, argv, o)) != GoOn) return rc;
    // Comes before the options are carried out, so that their calls into QvEnergyUtil find the
    // input file already set.
    if (const char* input = std::getenv("QUARV_ENERGY_INPUT_FILE")) QvEnergyUtil::setTestInput(input);

    if (o.n && handle_optionN() != 0) set_rc(1);
    if (o.l) {
        QvCoEfficients res;
        Vector<string> errNodes;
        if (handle_optionL(o.lDir.c_str(), res, errNodes) == 0) {
            for (int i = 0; i < res.rows(); ++i) {
                double v[6];
                res.row(i, v);
                // One line per frequency: 2600 with values beginning 0.5 and 1.25 prints as
                // 2600:0.50,1.25 and so on. The rounding concerns this output alone, as
                // handle_optionL has already stored the set.
                dprintfx(Out, "%d:%.2f,%.2f,%.2f,%.2f,%.2f,%.2f\n", res.frequencies[i], v[0], v[1], v[2], v[3], v[4],
                         v[5]);
            }
        } else {
            set_rc(1);
            if (errNodes.size() > 0) {
                dprintfx(Out, "Please check the following nodes:\n");
                for (int i = 0; i < errNodes.size(); ++i) dprintfx(Out, "%s\n", errNodes[i].c_str());
            }
        }
    }
    if (o.a) {
        Vector<double> pres, tres;
        if (qvreinit::handle_optionA(o.aFile.c_str(), pres, tres) < 0) {
            set_rc(1);
        } else {
            // Both results go out as one comma-separated line, those of pres first; the last value
            // brings the newline.
            std::vector<double> all;
            for (int i = 0; i < pres.size(); ++i) all.push_back(pres[i]);
            for (int i = 0; i < tres.size(); ++i) all.push_back(tres[i]);
            for (size_t i = 0; i < all.size(); ++i) dprintfx(Out, i + 1 < all.size() ? "%f," : "%f\n", all[i]);
        }
    }
    if (o.c) handle_optionC();
    if (o.f) {
        const int f = QvEnergyUtil::get_nominal_freq(0);
        if (f < 0)
            set_rc(1);
        else
            dprintfx(Out, "%d\n", f);
    }
    // handle_optionM answers 1 for equal, so the result is turned round for the exit status: 1
    // becomes 0, while 0 and -1 become 1.
    if (o.m) set_rc(handle_optionM(o.mFile.c_str()) == 1 ? 0 : 1);
    if (o.p && handle_optionP(o.pBench.c_str()) != 0) set_rc(1);
    // The option checks that turbo is disabled, so finding it enabled is the failure.
    if (o.t && qvreinit::turbo_available()) {
        dprintfx(Out, "CPU Turbo mode is enabled.\n");
        set_rc(1);
    }
    if (o.e) set_rc(o.eWord == "ETAG" ? check_etags() : check_coeffs());
    if (o.r) set_rc(init_database() != 0 ? 1 : rm_coeffs_expired(local_cluster_id));
    return get_rc();
}

}  // namespace

namespace qvreinit {

// A pointer, not a plain function, so the check can be replaced by assigning another one; run
// calls through it.
bool (*turbo_available)() = cpuidTurbo;

// Averages each coefficient per frequency over all nodes and adds the rows to coeffRes. All nodes
// must list the same frequencies in the same order as the first set; otherwise the result is -1
// and coeffRes stays untouched. No nodes at all is a success without rows.
int cal_coeff_avg(NodeCoEfficients& allNodes, QvCoEfficients& coeffRes, Vector<string>& badNodes) {
    if (allNodes.nodes() == 0) return 0;
    const QvCoEfficients& first = allNodes.nodeSet(1);
    const int n = first.rows();
    dprintfx(Trace, "freq num = %d\n", n);
    // Node sets over other frequencies cannot be averaged with the first.
    bool bad = false;
    // Goes through all nodes before giving up, so that badNodes names every host that differs and
    // not just the first.
    for (int node = 0; node < allNodes.nodes(); ++node) {
        const QvCoEfficients& s = allNodes.nodeSet(allNodes.nodeSetOf(node));
        bool same = s.rows() == n;
        for (int i = 0; same && i < n; ++i) same = s.frequencies[i] == first.frequencies[i];
        if (!same) {
            badNodes.insert(allNodes.host(node));
            bad = true;
        }
    }
    if (bad) return -1;
    const double tNodes = allNodes.nodes();
    for (int i = 0; i < n; ++i) {
        double sum[6] = {};
        for (int node = 0; node < allNodes.nodes(); ++node) {
            double v[6];
            // The sum runs over nodes, not over sets, so a set shared by several nodes weighs once
            // for each. Two nodes at 1.0 and one at 4.0 give 6.0 / 3 = 2.0.
            allNodes.nodeSet(allNodes.nodeSetOf(node)).row(i, v);
            for (int k = 0; k < 6; ++k) sum[k] += v[k];
        }
        coeffRes.addRow(first.frequencies[i], sum[0] / tNodes, sum[1] / tNodes, sum[2] / tNodes, sum[3] / tNodes,
                        sum[4] / tNodes, sum[5] / tNodes);
    }
    return 0;
}

// Fits two groups of coefficients, pres and tres, from a file of seven lines with seven numbers
// each. Returns -1 without a file name, -2 when the file cannot be opened, -3 for more than seven
// lines, -4 for a short or malformed file, and otherwise the result of the last fit made.
int handle_optionA(const char* mla_infile, Vector<double>& pres, Vector<double>& tres) {
    if (mla_infile == nullptr || *mla_infile == '\0') return -1;
    FILE* fp = std::fopen(mla_infile, "r");
    if (fp == nullptr) {
        dprintfx(Out, "ERROR: Can't open the coefficients file %s, errno: %d, disable energy function!\n", mla_infile,
                 errno);
        return -2;
    }
    Vector<double> vec[7];  // Y1, Y2, X1, X2, CPI_F0, CPI_FN, POWER_F0
    int result = 0, lines = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        // vec has seven entries, so further lines must not reach the insert below. This result
        // replaces an earlier -4.
        if (lines >= 7) {
            result = -3;
            ++lines;
            continue;
        }
        char w[7][112];
        double d[7];
        // The width of 111 leaves room for the closing null in each 112-byte word. A blank line
        // makes sscanf return EOF, so the loop below is skipped and the line counts as malformed.
        int got =
            std::sscanf(line, "%111s %111s %111s %111s %111s %111s %111s", w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
        for (int k = 0; k < got; ++k) {
            char* end = nullptr;
            d[k] = std::strtod(w[k], &end);
            // strtod must use up the whole word, so "1.5x" is refused, as are "nan" and "inf".
            // Lowering got to k ends the loop and marks the line as short.
            if (end == w[k] || *end != '\0' || !std::isfinite(d[k])) got = k;
        }
        if (got != 7) {
            // Fewer than seven numbers cannot fill the points.
            if (result == 0) result = -4;
            ++lines;
            continue;
        }
        dprintfx(Trace, "d1:%f, d2:%f, d3:%f, d4:%f, d5:%f, d6:%f, d7:%f\n", d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
        // Each line of the file fills one vector: the first line becomes Y1, the seventh POWER_F0.
        for (double v : d) vec[lines].insert(v);
        ++lines;
    }
    std::fclose(fp);
    if (result == 0 && lines < 7) result = -4;
    if (result == -4) dprintfx(Out, "ERROR: %s: a data file holds seven lines of seven numbers.\n", mla_infile);
    if (result != 0) return result;
    Vector<double> tpi;
    // X2 / X1 / 64 for each of the seven points, as 0.015625 is 1/64: X1 = 2 and X2 = 64 give 0.5.
    for (int i = 0; i < 7; ++i) tpi.insert(vec[3][i] / vec[2][i] * 0.015625);
    result = QvEnergyUtil::cal_coefficients(vec[0], vec[6], tpi, pres);
    // Both fits share tpi. The second runs only if the first succeeded, so after a negative result
    // tres is not filled.
    if (result >= 0) result = QvEnergyUtil::cal_coefficients(vec[5], vec[4], tpi, tres);
    return result;
}

// power holds two readings in microjoules and eltime two times in microseconds, start first.
// 250000000 microjoules over 2500000 microseconds print as 250 J and 100 W; fractions of a joule
// or a watt are cut off.
void print_pt(const unsigned long long* power, const unsigned long long* eltime) {
    const unsigned long long joules = (power[1] - power[0]) / 1000000ULL;
    unsigned long long us = eltime[1] - eltime[0];
    // Two equal clock readings would make the division below one by zero.
    if (us == 0) us = 1;
    const unsigned long watts =
        static_cast<unsigned long>(static_cast<double>(joules) / (static_cast<double>(us) / 1e6));
    dprintfx(Out, "Energy(J): %llu Time(us): %llu AvgPower(W): %lu\n", joules, us, watts);
}

// Reads a number from the environment, with or without an exponent; -1 stands for an unset
// variable.
double getNum(const char* envstr) {
    const char* v = std::getenv(envstr);
    if (v == nullptr) return -1;
    if (const char* e = std::strpbrk(v, "eE")) {
        // Only the text before the e is read as the mantissa, and the power of ten is applied
        // separately: "2.5e9" becomes 2.5 times 10 to the 9th.
        const double mantissa = std::strtod(std::string(v, e).c_str(), nullptr);
        return mantissa * std::pow(10.0, std::atoi(e + 1));
    }
    return std::strtod(v, nullptr);
}

}  // namespace qvreinit

int qvreinitcmd_main(int argc, char** argv) {
    // g_rc outlives the call, so it is cleared before the options add their results.
    set_rc(0);
    if (int rc = CmdFrame::start(argc, argv, "qvreinitcmd", false); rc >= 0) return rc;
    const int rc = run(argc, argv);
    // The pool is ended before the command frame, and only if some option opened it.
    if (g_pool) DBConnectionPool::terminate();
    return CmdFrame::end(rc);
}
