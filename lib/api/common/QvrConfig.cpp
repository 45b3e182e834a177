#include "api/common/QvrConfig.h"

int qvr_config(int, int, char**, char*** results, char**, QvError** error, int) {
    if (results) *results = nullptr;
    if (error) *error = nullptr;
    return -2;
}
void qvr_config_free_results(char** results) {
    if (!results) return;
    for (char** p = results; *p; ++p) delete[] *p;
    delete[] results;
}
