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
    // The rows held: the shortest of the five lists.
    size_t rows() const;
    // The tag as text.
    //   form 0, the display: a title line "Energy Tag: <full name>", a
    //     column line, then one line a row: a marker, the frequency (KHz),
    //     power (W), saving (%), time (s) and degradation (%),
    //     the marker '*' on the default row (saving and degradation both 0).
    //     Empty for a tag without a default row.
    //   form 1, the tag file: one line a row "<frequency> <power> <saving>
    //     <time> <degradation>" after a "#" line naming the columns; saving
    //     and degradation are the fractions held.
    std::string format_etag(int form) const;
    // Traces the display form (debug category 0x20000); with header a title.
    void display_etag(bool header) const;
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
