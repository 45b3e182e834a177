#pragma once
// The history merge on the framework's side (qvracctmrg): each schedd's job
// (or reservation) history is fetched with 49 into a temporary file in the
// merge directory, and only once that file is on disk does the schedd get
// the acknowledgement that lets it empty its history. The records are then
// appended to the merged file, in the order the hosts are asked.
//
// 49 on the wire: the request is one int, the reservation flag; the answer
// one int, -3 (not an administrator), -2 (no history file), -1 (an empty
// one) or 1, after which the file follows in the same record (NetFile's
// form) and the requester answers one int, nonzero when it kept the file.
#include <sys/types.h>

#include "api/common/QvrControl.h"
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class ApiProcess;

class GetHistoryOutboundTransaction : public OutboundTransAction {
public:
    enum Outcome { NotRun, SendFailed, NoAnswer, Refused, NoSpace, CutShort, Received };

    // The file goes to fd (empty, at its start); one over limit bytes is
    // refused before anything is written.
    GetHistoryOutboundTransaction(bool reservation, int fd, int64_t limit);

    void do_command() override;
    // One attempt: a second request would empty a history that the first
    // may have delivered.
    int reInit(int attempt) override;

    Outcome outcome() const { return _outcome; }
    // The schedd's answer (valid from Refused on).
    int answer() const { return _answer; }
    int64_t bytes() const { return _bytes; }

private:
    bool _reservation;
    int _fd;
    int64_t _limit;
    Outcome _outcome = NotRun;
    int _answer = 0;
    int64_t _bytes = 0;
};

class AcctMrgCommand {
public:
    // Throws a QvError when the command's process cannot start. directory
    // is GLOBAL_HISTORY.
    AcctMrgCommand(const string& name, bool reservation);
    ~AcctMrgCommand();
    AcctMrgCommand(const AcctMrgCommand&) = delete;
    AcctMrgCommand& operator=(const AcctMrgCommand&) = delete;

    // 0; -1 the configuration cannot be read, -2 QUARV_ADMIN is empty, -3 the
    // invoking (real) user is not in it.
    int verifyConfig();
    // historyFile becomes directory + "/globalhist.YYYYMMDDHHmm" (with -R
    // "reservation_globalhist."), in local time.
    void buildFileName();
    // Fetches host's history (QV_SCHEDD only) and appends it to historyFile,
    // made when the first history arrives (exclusively, never through a
    // link, mode 0600). A history that cannot be added stays in its
    // temporary file in directory (a line names it). transactionReturnCode: 1 transferred (bytesXfer bytes), 0 no
    // connection, -1 the request or its answer failed, -2 not enough free
    // space in directory, -3 the history is empty, -4 there is none, -5 the
    // transfer or the merge failed, -6 the sender is not an administrator.
    // Returns transactionReturnCode.
    int sendTransaction(QvApi::QV_Daemon daemon, const char* host);

    ApiProcess* theApiProcess = nullptr;
    string myName;
    string directory;
    string historyFile;
    long bytesXfer = 0;
    int transactionReturnCode = 0;
    int retry_max = 1;
    bool reservation = false;

private:
    // The merged file open for appending; false (with a line) when it
    // cannot be made.
    bool openMerged();
    // Appends the temporary file's records to the merged file.
    bool append(int from);

    int merged_fd_ = -1;
    bool identity_ready_ = false;
};
