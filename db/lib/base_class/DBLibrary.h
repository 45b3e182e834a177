#pragma once
// The ODBC driver manager of the process and its one environment handle.
#include <sql.h>

class DBLibrary {
public:
    // Loads the named driver manager library (for example "libodbc.so");
    // 0 when it is loaded, -1 when it cannot be. The other calls of the
    // library work whether or not it was loaded this way.
    static int init(const char* library);
    // Unloads what init loaded.
    static void release();
    static bool isLoaded();

    // The environment handle (ODBC 3), made at first use; SQL_NULL_HENV when
    // the driver manager refuses one.
    static SQLHENV environment();
};
