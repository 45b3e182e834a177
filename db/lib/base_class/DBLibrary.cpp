/*
 * Loads the ODBC driver manager on request and creates the one environment handle that connections
 * are allocated from. The library handle is guarded by a mutex; the environment is a separate
 * static that release does not free. A second init without a release keeps the first library,
 * whatever name it is given.
 */
#include "base_class/DBLibrary.h"

#include <dlfcn.h>
#include <sqlext.h>

#include <mutex>
#include <string>

#include "util/dprintf.h"

namespace {
std::mutex g_lock;
void* g_handle = nullptr;
}  // namespace

int DBLibrary::init(const char* library) {
    if (library == nullptr || *library == '\0') return -1;
    std::lock_guard<std::mutex> g(g_lock);
    if (g_handle != nullptr) return 0;
    void* h = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) {
        // A run-time installation carries only the versioned name.
        std::string versioned = std::string(library) + ".2";
        h = dlopen(versioned.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (h == nullptr) return -1;
    g_handle = h;
    return 0;
}

void DBLibrary::release() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_handle != nullptr) {
        dlclose(g_handle);
        g_handle = nullptr;
    }
}

bool DBLibrary::isLoaded() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_handle != nullptr;
}

// A refusal is remembered as well: later calls return the null handle without trying again.
SQLHENV DBLibrary::environment() {
    // Lives for the whole process: connections may outlive any owner.
    static SQLHENV env = [] {
        SQLHENV e = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) {
            dprintfx(D_ALWAYS, "%s: The ODBC driver manager refused an environment handle.\n",
                     "SQLHENV DBLibrary::environment()");
            return SQLHENV(SQL_NULL_HENV);
        }
        // The version has to be declared before a connection handle can be allocated from the
        // environment.
        SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return e;
    }();
    return env;
}
