#pragma once
// Quarv_configurator's process object: the command line, the mode it
// chooses, and the three modes (refresh, update, delete).
//
// The program is set-user-id root and may be run by anyone. What a caller
// who is not root may change is therefore narrow:
//   - the environment that names files, keys or libraries is dropped before
//     anything reads it (dropUntrustedEnvironment), so the configuration
//     root installs is the node's own;
//   - "-d", "-u" and "-s" are refused unless the real user is root or one of
//     the configuration's QUARV_ADMIN users;
//   - no shell or search path is used: the master is found through the pid
//     file it keeps in its communication directory and the segments through
//     /proc/sysvipc/shm.
#include <functional>

#include "fwork/QvSingleNetProcess.h"
#include "sdo/QvType.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class QvStream;
class FileDesc;
class QvConfigToShm;
struct datum;

class Configurator : public QvSingleNetProcess {
public:
    enum Flags { CFG_REFRESH = 1, CFG_PARENT = 2, CFG_DELETE = 4, CFG_REGISTER = 8, CFG_PROCESS = 16, CFG_UPDATE = 32 };
    enum UpdateOption { UPDATE_NONE = -1, UPDATE_STOP = 1, UPDATE_RECYCLE = 2, UPDATE_RECONFIG = 3 };
    enum Mode { MODE_REFRESH, MODE_UPDATE, MODE_DELETE };

    Configurator();
    ~Configurator() override;

    static Configurator* theConfigurator;

    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    // The usage lines, then the end of the process with 2.
    void usage() override;
    const char* myName() override;

    // Bit 4 first, then bit 32, else the refresh.
    Mode mode() const;
    int refreshShm();
    int updateShm();
    int deleteShm();

    // The refresh writes the segment from the configuration's source; it is
    // installed by the code that builds the segment. Without it the refresh
    // reports that it cannot write and gives 8.
    static void setRefresh(std::function<int(Configurator&)> f);

    // Unsets the variables that name the configuration, its key, the hosts
    // file, the system root, the catalog, the stream sizes and the ODBC
    // files, and the cluster secret's file, unless the real user is root.
    static void dropUntrustedEnvironment();
    // Whether the real user may use "-d", "-u" and "-s": root, or a name of
    // QUARV_ADMIN in the node's configuration.
    static bool callerMayAdminister();
    // Whether the options ask for what only an administrator may do.
    bool needsAdministrator() const { return (config_flags & (CFG_DELETE | CFG_REGISTER | CFG_UPDATE)) != 0; }

    const string& programName() const { return program_name; }

    // Parent mode: standard input and output as record streams (buffer
    // sizes from QV_XDR_RECV_BLOCKSIZE and QV_XDR_SEND_BLOCKSIZE, peer
    // version 238). Nothing is read from standard input.
    void initStdIO();
    // The raw buffers to the parent: one record with their count, then one
    // with each as a counted byte string. Throws QvError when either fails.
    void sendRawConfigBuffs(SimpleVector<datum>& buffers);
    // The configuration object config() made (null before).
    QvConfigToShm* configuration() const { return configuration_; }

    int config_flags = CFG_REFRESH;
    int disp_stanza_type = QV_MaxType;
    int update_option = UPDATE_NONE;
    // The streams own their descriptor objects.
    QvStream* input_stream = nullptr;
    FileDesc* input = nullptr;
    QvStream* output_stream = nullptr;
    FileDesc* output = nullptr;

private:
    string program_name = "Quarv_configurator";
    string program_path;
    QvConfigToShm* configuration_ = nullptr;
};
