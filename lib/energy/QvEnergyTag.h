#pragma once
// A user's energy policy tag: for each CPU frequency it lists, at the same
// index, the predicted execution time (seconds) and power per node (watts).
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

    std::string tagName;
    std::string userName;
    std::vector<int> frequencies;
    std::vector<int> times;
    std::vector<double> powers;
};
