#pragma once
// Mail that is delivered through another cluster: the cluster's name goes
// with it, and the sending class decides how it reaches that cluster.
#include <string>

#include "fwork/Mailer.h"

class ClusterMailer : public Mailer {
public:
    ClusterMailer() = default;
    ~ClusterMailer() override;

    void initialize(string recipients, string host, string subject) override;
    __attribute__((format(printf, 2, 3))) void append_line(const char* format, ...) override;

    const string& recipients() const { return recipients_; }
    const string& host() const { return host_; }
    const string& subject() const { return subject_; }
    const std::string& body() const { return body_; }

    // The cluster that delivers the mail.
    string targetCluster;

private:
    string recipients_;
    string host_;
    string subject_;
    std::string body_;
};
