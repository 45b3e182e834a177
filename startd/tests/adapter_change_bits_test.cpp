// The adapters' own change bits: a full report marks every adapter of the
// machine (an aggregate's managed adapters too), and the clearing after a
// report clears them.
#include <gtest/gtest.h>

#include "config/QvMachineGroupInstance.h"
#include "config/QvSwitchAdapter.h"
#include "startd/StartdMachine.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

TEST(AdapterChangeBits, AFullReportMarksEveryAdapterAndTheClearingClearsThem) {
    auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("bits-node"));
    m->get_ref("test");
    auto* eth = new QvAdapter("eth0");
    auto* ib0 = new QvSwitchAdapter("ib0");
    auto* agg = new QvAggregateAdapter("agg0");
    agg->managedAdapters().add(ib0);
    m->addAdapter(eth);
    m->addAdapter(agg);
    for (QvAdapter* a : {static_cast<QvAdapter*>(eth), static_cast<QvAdapter*>(ib0), static_cast<QvAdapter*>(agg)})
        EXPECT_FALSE(a->changeBits().any()) << a->adapterName().data();

    m->setChangeBits();
    for (QvAdapter* a : {static_cast<QvAdapter*>(eth), static_cast<QvAdapter*>(ib0), static_cast<QvAdapter*>(agg)}) {
        SCOPED_TRACE(a->adapterName().data());
        EXPECT_TRUE(a->changeBits().isSet(QV_VarAdapterName));
        EXPECT_TRUE(a->changeBits().isSet(QV_VarAdapterConnectionState));
    }
    EXPECT_TRUE(agg->changeBits().isSet(QV_VarAggregateAdapterManagedAdapters));
    {
        LogCapture log(D_ALWAYS | D_DISPLAY);
        m->displayChangebits();
        EXPECT_NE(log.text().find("Displaying changebits for adapter ib0:\n"), std::string::npos) << log.text();
    }
    // A bit outside the adapter's block marks nothing.
    eth->resetChangeBits();
    eth->setChangeBit(QV_VarAdapterList);
    EXPECT_FALSE(eth->changeBits().any());

    m->resetChangeBits();
    for (QvAdapter* a : {static_cast<QvAdapter*>(eth), static_cast<QvAdapter*>(ib0), static_cast<QvAdapter*>(agg)})
        EXPECT_FALSE(a->changeBits().any()) << a->adapterName().data();
    m->rel_ref("test");
}

}  // namespace
