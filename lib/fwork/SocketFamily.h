#pragma once
// Address family of a queue's destination (values of the C library's AF_*).
enum SocketFamily { AfUnix = 1, AfInet = 2, AfInet6 = 10 };
