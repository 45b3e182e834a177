/*
 * Builds fair-share entries and merges them by summing both usages; a merge keeps this entry's
 * name and type without comparing them.
 */
#include "FairShare/FairShareData.h"

FairShareData::FairShareData(const char* name, FairShareType type, double cpu, double bg_usage, time_t time_stamp)
    : _name(name), _type(type), _cpu(cpu), _bg_usage(bg_usage), _time_stamp(time_stamp) {}

void FairShareData::add(const FairShareData& other) {
    _cpu += other._cpu;
    _bg_usage += other._bg_usage;
    if (other._time_stamp > _time_stamp) _time_stamp = other._time_stamp;
}
