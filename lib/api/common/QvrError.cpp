/*
 * Copies an error object's text for the caller, printing it first when asked; stdout is flushed
 * beforehand so that output already buffered there comes out ahead of it.
 */
#include "api/common/QvrError.h"

#include <cstdio>
#include <cstring>

#include "util/QvError.h"

char* qvr_error(QvError** errObj, qvr_error_action action) {
    if (errObj == nullptr || *errObj == nullptr) return nullptr;
    const char* text = (*errObj)->message().data();
    FILE* to = action == QVR_ERROR_PRINT_STDOUT ? stdout : action == QVR_ERROR_PRINT_STDERR ? stderr : nullptr;
    if (to != nullptr) {
        // The printers write through the same streams: keep their order.
        std::fflush(stdout);
        std::fputs(text, to);
        std::fflush(to);
    }
    return strdup(text);
}
