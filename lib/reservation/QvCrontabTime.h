#pragma once
// A parsed crontab time: the minutes, hours, days of the month,
// months and days of the week at which something starts. Each field is an
// array ended by -1; a null field leaves that part open.
struct QV_crontab_time {
    int* minutes = nullptr;  // 0 to 59
    int* hours = nullptr;    // 0 to 23
    int* dom = nullptr;      // 1 to 31
    int* months = nullptr;   // 1 to 12
    int* dow = nullptr;      // 0 (Sunday) to 6
};

// A new record with copies of the fields of r (null gives null).
QV_crontab_time* copy_crontab(const QV_crontab_time* r);
// Frees a record made by copy_crontab or by the policy parser.
void free_crontab(QV_crontab_time* r);
