#pragma once
// Reservation ids: a whole reservation is host "." N ".r", occurrence K of a
// recurring one host "." N ".r." K.
#include "util/String.h"

class ReservationId {
public:
    static string make(const string& host, int number);
    // The id of occurrence k: what precedes the id's last 'r', then "r." k
    // (so "host.12.r" and "host.12.r.5" both give "host.12.r.7" for 7).
    static string occurrence(const string& id, int k);
    // The whole reservation's id; occurrence is the K of an occurrence's id,
    // -1 for any other id.
    static string cut(const string& id, int& occurrence);
};

inline string cut_occurrence_id(const string& id, int& occurrence) { return ReservationId::cut(id, occurrence); }
// The occurrence number alone.
inline int cut_occurrence_id(const string& id) {
    int k = -1;
    ReservationId::cut(id, k);
    return k;
}
