#include "energy/QvEnergyTag.h"

QvEnergyTag::~QvEnergyTag() = default;

int QvEnergyTag::indexOfFrequency(int frequency) const {
    for (size_t i = 0; i < frequencies.size(); ++i)
        if (frequencies[i] == frequency) return static_cast<int>(i);
    return -1;
}

std::string QvEnergyTag::fullName() const { return userName.empty() ? tagName : userName + "." + tagName; }

void QvEnergyTag::addFrequency(int frequency, double power, double saving, int time, double degradation) {
    frequencies.push_back(frequency);
    powers.push_back(power);
    savings.push_back(saving);
    times.push_back(time);
    degradations.push_back(degradation);
}
