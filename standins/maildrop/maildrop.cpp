// The mail drop: the delivery program for machines without a mail transfer
// agent. It takes a mail the way the framework's local mailer hands it over
//
//   qvmaildrop [-d directory] -s SUBJECT -- RECIPIENT...
//
// (body on standard input) and writes it as one file into the directory
// (-d, else QV_MAILDROP_DIR, else /var/spool/quarv/maildrop):
//
//   To: RECIPIENT RECIPIENT...
//   Subject: SUBJECT
//
//   BODY
//
// The file appears under its final name only once it is complete. Exit code
// 0 when the mail was dropped, 1 when it could not be, 2 for a bad call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: qvmaildrop [-d directory] -s subject -- recipient...\n");
    return 2;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::string subject;
    bool have_subject = false;
    int c;
    while ((c = getopt(argc, argv, "d:s:")) != -1) {
        switch (c) {
        case 'd': dir = optarg; break;
        case 's':
            subject = optarg;
            have_subject = true;
            break;
        default: return usage();
        }
    }
    if (!have_subject || optind >= argc) return usage();
    std::vector<std::string> to(argv + optind, argv + argc);
    if (dir.empty()) {
        const char* env = std::getenv("QV_MAILDROP_DIR");
        dir = env && *env ? env : "/var/spool/quarv/maildrop";
    }

    std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string text = "To:";
    for (const std::string& r : to) text += " " + r;
    text += "\nSubject: " + subject + "\n\n" + body;

    std::string stem = dir + "/mail." + std::to_string(std::time(nullptr)) + "." + std::to_string(getpid());
    std::string temp = dir + "/.incoming." + std::to_string(std::time(nullptr)) + "." + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "qvmaildrop: cannot create %s: %s\n", temp.c_str(), std::strerror(errno));
        return 1;
    }
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // A second mail of this process in the same second gets the next number.
    std::string name;
    for (int n = 0; ok; ++n) {
        name = stem + "." + std::to_string(n);
        if (::link(temp.c_str(), name.c_str()) == 0) break;
        if (errno != EEXIST) ok = false;
    }
    ::unlink(temp.c_str());
    if (!ok) {
        std::fprintf(stderr, "qvmaildrop: cannot drop the mail into %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
