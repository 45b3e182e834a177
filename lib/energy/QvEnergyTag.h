#pragma once
// A user's energy policy tag: for each CPU frequency it lists, at the same
// index, the predicted power per node (watts), energy saving, execution time
// (seconds) and performance degradation. The saving and the degradation are
// fractions as the schedd computes them (-0.15: 15 % less).
#include <cstdint>
#include <string>
#include <vector>

class QvEnergyTag {
public:
    QvEnergyTag() = default;
    QvEnergyTag(const std::string& name, const std::string& user) : tagName(name), userName(user) {}
    ~QvEnergyTag();

    // The index of the frequency in the list; -1 when absent.
    int indexOfFrequency(int frequency) const;
    // The text a step names the tag by: "user.name".
    std::string fullName() const;
    // Appends one frequency's values to the five lists.
    void addFrequency(int frequency, double power, double saving, int time, double degradation);

    std::string tagName;
    std::string userName;
    int userId = -1;
    std::string jobStepId;
    int64_t lastUsedTime = 0;
    std::vector<int> frequencies;
    std::vector<int> times;
    std::vector<double> powers;
    std::vector<double> savings;
    std::vector<double> degradations;
};
