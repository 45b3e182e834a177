#pragma once
// qvuserproxy: the helper through which the schedd works as a job's user.
//
//   qvuserproxy [-v] [-i|-f] [-d|-r|-w|-rw | "-p cwd job host steps exe filter [-w|-rw]"]
//
// The schedd starts it as root with "-i" and one argument line, and talks to
// it over XDR record streams on its standard input and output. The first
// stage ("-i") reads the job's credential, takes on the user's identity and
// executes the program again as the user with "-f" and the same line; the
// second stage reports ready and does the file work as the user, then exits
// with the code of the step that failed (0 when none did).
//
// The first stage runs only when its real uid is 0, and only for the local
// user the credential names, with that user's own uid and gid, never root.
// The program is installed mode 0755, never set-user-id.
//
// In the argument line a blank or "%" inside a word is written "%20" and
// "%25"; a word of 1,024 characters or more, a job number or step count that
// is not decimal, or a filter other than 100 and 140 is a usage error.
//
// Temporary files (the log, the job command file, the file beside each
// destination) are created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW): a name
// that exists, a planted link among them, is passed over for another.
//
// The second stage also takes QV_MASTER_CFG and QV_CATALOG from the first,
// so that it reads the same configuration.
#include <sys/types.h>

#include <string>

#include "fwork/QvSingleNetProcess.h"
#include "util/String.h"
#include "util/Vector.h"

class FileDesc;
class QvConfig;
class QvStream;

class QvUserProxy : public QvSingleNetProcess {
public:
    enum copyfile_flag_bits {
        copy_file_init = 1,
        copy_file_function = 2,
        copy_file_read = 4,
        copy_file_write = 8,
        delete_files = 16,
        parse = 32,
    };

    QvUserProxy();
    ~QvUserProxy() override;

    static QvUserProxy* theQvUserProxy;

    int startThreads() override;
    virtual void exit(int rc);
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return "qvuserproxy"; }
    // The proxy opens no connections of its own.
    int do_sec_setup() override { return 0; }

    void initStdIO();
    // Returns only when the identity could not be taken; message says why.
    void becomeUser(string& message);
    void transferLogMsgs();
    void removeTmpFile();
    static void atExit();
    // SIGTERM: exit 15 with the log handed over and the temporary files
    // removed, by async-signal-safe calls only; during exit processing it
    // starts no second exit.
    static void sigtermSignalHandler(int);

    // The job command file reparse: the file received into a temporary
    // file, parsed and checked as the user, the job sent back on the
    // reparse route. 0, or -1, -2, -3 or the parser's nonzero result.
    int parseUsersJCF(string& message);
    // 0 received, 1 failed.
    int receiveUsersJCF(char* file);

    // The file work of the second stage: 1 success, 0 failure with a
    // message, -1 failure whose error had severity SEVERROR.
    int getFileLists(string& message);
    int writeFilesToPipe(string& message);
    int readFilesFromPipe(string& message);
    int localFileCopy(string& message);
    void directCopy(const string& source, const string& dest);
    int deleteFiles(string& message);

    // The argument line the second stage is given.
    std::string rebuiltArguments() const;

    // Test hooks: the six characters that make a temporary name unique, and
    // the opens of the second stage's log ("/dev/null" as well).
    static std::string (*uniqueSuffix)();
    static int (*openLog)(const char* path, int flags, mode_t mode);

    int errorCode = 1;
    int up_flags = 0;
    string tmp_name;
    char* users_jcf = nullptr;
    char* users_log = nullptr;
    int saved_stderr_pipe = -1;
    char* schedd_host = nullptr;
    char* submit_cwd = nullptr;
    char* executable_name = nullptr;
    int jobid = 0;
    int step_count = 0;
    int filter_tx_code = 0;
    int exit_status = 0;
    Vector<string> source_file_list{0, 5};
    Vector<string> dest_file_list{0, 5};
    Vector<string> delete_file_list{0, 5};
    QvStream* input_stream = nullptr;
    FileDesc* input = nullptr;
    QvStream* output_stream = nullptr;
    FileDesc* output = nullptr;

private:
    int parseReparseWords(const char* line);
    void setTmpName(const std::string& name);
    void sendAck(int value, const string& message);
    void note(const char* text);
    // name becomes prefix + a unique suffix, created exclusively; the
    // descriptor, or -1 with errno.
    int createUnique(const std::string& prefix, int flags, mode_t mode, std::string& name);
    std::string programName;
    std::string prefix;  // program name and ": "
    QvConfig* configuration = nullptr;
};

// The program's run; its exit code.
int qvuserproxy_main(int argc, char** argv);
