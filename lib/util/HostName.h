#pragma once
// Host names as machines are matched: case does not matter, and a short name
// is the same host as any fully qualified name that starts with it
// ("node1" == "Node1.domain"). Two qualified names must agree in full
// ("node1.a" != "node1.b"); numeric addresses are compared in full too.
#include "util/String.h"

// 0 when both name the same host, else the sign of a case-blind comparison.
// A null name counts as the empty name.
int nameCompare(const char* a, const char* b);
inline int nameCompare(const string& a, const string& b) { return nameCompare(a.data(), b.data()); }

// The text to hash a host name by: its first label in lower case. Names that
// nameCompare finds equal give the same key.
string canonicalHostKey(const char* name);
inline string canonicalHostKey(const string& name) { return canonicalHostKey(name.data()); }
