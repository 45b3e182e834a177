#pragma once
// A user's energy policy tag: for each CPU frequency it lists, at the same
// index, the predicted power per node (watts), energy saving, execution time
// (seconds) and performance degradation. The saving and the degradation are
// fractions as the schedd computes them (-0.15: 15 % less).
//
// It travels as a self-describing object (the tag query's answer); whoever
// reads or makes one owns it and may delete it.
#include <cstdint>
#include <string>
#include <vector>

#include "sdo/Context.h"

class QvEnergyTag : public Context {
public:
    QvEnergyTag() = default;
    QvEnergyTag(const std::string& name, const std::string& user) : tagName(name), userName(user) {}
    ~QvEnergyTag() override;

    QV_Type sub_type() const override { return QV_EnergyTagType; }
    const char* type_name() const override { return "QvEnergyTag"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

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

private:
    // The attribute table's views of the standard members.
    template <std::string QvEnergyTag::*M>
    Element* getText() const;
    template <std::string QvEnergyTag::*M>
    int setText(Element* e);
    template <class T, std::vector<T> QvEnergyTag::*M>
    Element* getList() const;
    template <class T, std::vector<T> QvEnergyTag::*M>
    int setList(Element* e);
};
