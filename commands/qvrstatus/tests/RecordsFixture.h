#pragma once
// Model objects built in the test and the listings' output caught in a file
// that the test's default printer writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "config/QvMachine.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/dprintf.h"

namespace qvrstatustest {

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvrstatus_recXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out = dir + "/out";
        MyName = "qvrstatus";
        restartOutput();
        W_option = T_option = ShortFormat_wide = 0;
        F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = F_FORMAT_load_avg_large = 0;
        resources_from_startd = resource_generated = 0;
        Cmd_Debug = 0;
        init_default_disp_recs();
    }
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        for (QvMachine* m : machines) m->rel_ref("test");
        for (MACH_STATUS_SHORT* s : shorts) freeShort(s);
        std::filesystem::remove_all(dir);
    }
    void restartOutput() {
        Printer::setDefPrinter(new Printer(new PrinterToFile(out.c_str(), "w"), D_ALWAYS | D_DISPLAY));
    }
    std::string printed() {
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A machine outside the process's machine table; the test releases it.
    QvMachine* machine(const char* name) {
        auto* m = new QvMachine(name);
        m->get_ref("test");
        machines.push_back(m);
        return m;
    }
    MACH_STATUS_SHORT* shortOf(QvMachine* m) {
        auto* s = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof(MACH_STATUS_SHORT)));
        CreateMachStatusShort(m, s, string());
        shorts.push_back(s);
        return s;
    }
    static void freeShort(MACH_STATUS_SHORT* s) {
        for (char* t : {s->name, s->schedd_state, s->startd_state, s->arch, s->op_sys, s->consumable_res, s->mcms})
            std::free(t);
        std::free(s);
    }

    std::string dir, out;
    std::vector<QvMachine*> machines;
    std::vector<MACH_STATUS_SHORT*> shorts;
};

}  // namespace qvrstatustest
