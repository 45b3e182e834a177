#include "api/common/QvModifyParms.h"

#include "sdo/ArrayElement.h"
#include "sdo/AttributeTable.h"
#include "sdo/Element.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvModifyParms>(QV_ModifyParmsType);
    return true;
}();

// A copy of a plain value element; null for other kinds.
Element* copyValue(const Element* e) {
    if (e == nullptr) return nullptr;
    switch (e->type()) {
        case QV_IntegerType: {
            int v = 0;
            e->to_int(v);
            return Element::allocate_int(v);
        }
        case QV_Int64Type: {
            int64_t v = 0;
            e->to_int64(v);
            return Element::allocate_int64(v);
        }
        case QV_StringType: {
            String v;
            e->to_string(v);
            return Element::allocate_string(v);
        }
        default: return nullptr;
    }
}
}  // namespace

QvModifyParms::~QvModifyParms() { clearData(); }

void QvModifyParms::clearData() {
    for (Element* e : dataList)
        if (e != nullptr) e->deallocate();
    dataList.clear();
}

void QvModifyParms::addItem(int type, Element* value) {
    typeList.insert(type);
    dataList.push_back(value);
}

Element* QvModifyParms::data(int i) const {
    return i >= 0 && i < static_cast<int>(dataList.size()) ? dataList[static_cast<size_t>(i)] : nullptr;
}

Element* QvModifyParms::dataListElement() const {
    ArrayElement* a = new ArrayElement(QV_ArrayType);
    for (Element* e : dataList) {
        Element* c = copyValue(e);
        if (c == nullptr) c = Element::allocate_int(0);
        a->append(c);
    }
    return a;
}

int QvModifyParms::dataListFromPeer(Element* e) {
    ArrayElement* a = dynamic_cast<ArrayElement*>(e);
    if (a == nullptr || a->elements() == nullptr) return 0;
    clearData();
    const Vector<Element*>& items = *a->elements();
    for (int i = 0; i < items.size(); ++i) dataList.push_back(copyValue(items[i]));
    return 1;
}

const AttributeTable& QvModifyParms::table() {
    static const AttributeTable t = AttributeTable::of<QvModifyParms, CmdParms>(
        attr<&QvModifyParms::typeList>(QV_VarModifyParmsTypelist, "typelist"),
        attr<&QvModifyParms::dataListElement, &QvModifyParms::dataListFromPeer>(QV_VarModifyParmsDatalist,
                                                                               "datalist"),
        attr<&QvModifyParms::stepList>(QV_VarModifyParmsSteplist, "steplist"),
        attr<&QvModifyParms::jobList>(QV_VarModifyParmsJoblist, "joblist"),
        attr<&QvModifyParms::messages>(QV_VarModifyParmsMessages, "messages"));
    return t;
}
