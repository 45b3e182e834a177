#include "job/JobKeys.h"

JobKeys::~JobKeys() {
    while (DuplicateKey* d = duplicate_keys.delete_first()) delete d;
    job_keys.clear();
}
