#pragma once
// The text of an error object of the commands' interface, printed on the
// stream the caller asks for.
class QvError;

enum qvr_error_action {
    QVR_ERROR_PRINT_STDOUT = 0,
    QVR_ERROR_PRINT_STDERR = 1,
    // Only the copy, nothing printed.
    QVR_ERROR_RETURN = 2,
};

// Prints the text of *errObj on standard output or standard error (or
// nothing) and returns a malloc'd copy the caller frees; null when there is
// no object. The object stays the caller's.
char* qvr_error(QvError** errObj, qvr_error_action action);
