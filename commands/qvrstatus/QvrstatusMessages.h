/*
 * Holds the texts qvrstatus prints as compile-time constants, each with the set and number under
 * which a translation is looked up. Printing code passes all three to dprintfx; column titles go
 * into a display record through set_disp_rec instead, and headerCell looks them up when the header
 * is printed. Arguments follow the text in the order of its numbered conversions, so their types
 * must fit both this text and the catalog's. All gathers the constants for comparison with the
 * catalog and has to be extended by hand. There is no shared state: each source file that includes
 * the header gets its own constants.
 */
#pragma once
// The messages and column titles of qvrstatus: catalog set, number and the
// default text every call passes. The catalog (lib/util/quarv.msg) holds the
// same texts; a test checks them against these. (17, 296) stays out of the
// catalog: it has two built-in titles, "Supenode" and "Supernode".
#include "commands/cmdutil/CmdMessages.h"

namespace QvrstatusMsg {

using CmdMsg::Catalogued;

// Takes three strings: the command name, the option, and the list of options it clashes with. The
// numbered conversions let a translation use them in another order while the call stays the same.
// A message is identified only by set and number together: 32 stands here in set 1, for
// InternalError in set 7 and for LMasterPrio in set 17.
constexpr Catalogued Incompatible{1, 32,
                                  "%1$s: 2512-039 The %2$s option is not compatible with any of the following "
                                  "options: %3$s.\n"};
// InternalErrors prints this with MyName as its one argument and then ends the command with code
// 1, so nothing after that call runs.
constexpr Catalogued InternalError{7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n"};
// DisplaySummary prints this when its list of absent machines is empty. Submit-only machines and
// the active resource manager never enter that list, so the line can appear although one of them
// has not reported.
constexpr Catalogued AllPresent{17, 2, "All machines on the machine_list are present.\n"};
constexpr Catalogued NoMachineStatus{17, 5, "%1$s: There is currently no machine status to report.\n"};
constexpr Catalogued NoLevel{17, 85,
                             "%1$s: 2512-290 No valid query level was specified. A valid query level is required "
                             "with the -L option.\n"};
// Both options are named in the text and not passed in, so the same call serves -f and -r.
// BadCategory follows the same pattern.
constexpr Catalogued DuplicateCategory{
    17, 86, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"};
constexpr Catalogued BadCategory{
    17, 89, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n"};
constexpr Catalogued NoTopologyGroup{17, 158,
                                     "%1$s: 2512-307 No valid topology group was specified. A valid topology group "
                                     "is required with the -T option.\n"};
constexpr Catalogued NoRegionStatus{17, 254, "%1$s: There is currently no region status to report.\n"};
// NoRegionStatus above takes one string, this text takes two. A call that passes only the first
// makes the formatting read an argument that is not there, which is undefined behaviour.
constexpr Catalogued NotConfiguredToUse{
    17, 209, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n"};
// A legend for a mark that follows a name; Generated does the same for "<" and StartdDown for "#".
// The mark is part of the text, so choosing another character means changing the legend, its
// catalog entry and the code that appends the mark.
constexpr Catalogued FromStartd{
    17, 114, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"};
constexpr Catalogued Generated{17, 154,
                               "Resources with \"<\" appended to their names were created automatically.\n"};
constexpr Catalogued StartdDown{17, 112,
                                "Quarv_startd daemons of machines with \"#\" appended to their names are down.\n"};
// The compiler joins the two adjacent literals into one rule, which ends in a newline and so fills
// a whole line. SeparatorChar is a single dash without a newline and leaves length and line end to
// the code that prints it.
constexpr Catalogued Separator{17, 74,
                               "==================================================================="
                               "============\n"};
constexpr Catalogued SeparatorChar{17, 214, "-"};
constexpr Catalogued NoAdapters{17, 252, "No adapters are available.\n\n"};

// The summary.
constexpr Catalogued ArchLine{17, 234, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n"};
// The label and its blanks take 24 characters, the same as the 22-character name field and two
// blanks of ArchLine, so the totals stand under the columns they add up. ArchLine cuts longer
// names to 22 characters to keep this. A count above 99999 outgrows its five places and shifts the
// rest of its line.
constexpr Catalogued TotalLine{17, 235, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n"};
// DisplaySummary picks this for exactly one name and SubmitOnly for two or more. Neither takes an
// argument, so both go through msg, while the plural texts for absent and unlisted machines carry
// a count and go through msgInt.
constexpr Catalogued OneSubmitOnly{17, 78, "The following machine is marked SUBMIT_ONLY\n"};
constexpr Catalogued SubmitOnly{17, 79, "The following machines are marked SUBMIT_ONLY\n"};
constexpr Catalogued OneAbsent{17, 80, "The following machine is absent\n"};
// The count is read as an int, which is why DisplaySummary casts the size_t from size() first; a
// size_t does not match %1$d in a variable argument list. Three absent machines give "The
// following 3 machines are marked absent".
constexpr Catalogued Absent{17, 81, "The following %1$d machines are marked absent\n"};
constexpr Catalogued OneUnlisted{17, 83, "The following machine is present, but not on the machine_list.\n"};
constexpr Catalogued Unlisted{17, 84, "The following %1$d machines are present, but not on the machine_list.\n"};

// Column titles.
constexpr Catalogued TitleName{17, 215, "Name"};
constexpr Catalogued TitleSchedd{17, 216, "Schedd"};
// TitleInQ and TitleAct head columns in both the standard and the machine group table. They get 4
// and 3 characters in the first and 6 in the second, so a new wording has to suit the narrower
// columns too.
constexpr Catalogued TitleInQ{17, 217, "InQ"};
constexpr Catalogued TitleAct{17, 218, "Act"};
constexpr Catalogued TitleStartd{17, 219, "Startd"};
constexpr Catalogued TitleRun{17, 220, "Run"};
constexpr Catalogued TitleLdAvg{17, 221, "LdAvg"};
constexpr Catalogued TitleIdle{17, 222, "Idle"};
constexpr Catalogued TitleArch{17, 223, "Arch"};
constexpr Catalogued TitleOpSys{17, 224, "OpSys"};
// Used by init_default_disp_recs when T_option is set, in a column 3 characters wide. It has the
// same set and number as TitleSupernode, so a catalog entry under (17, 296) would replace both
// titles at once.
constexpr Catalogued TitleSupenode{17, 296, "Supenode"};
constexpr Catalogued TitleMachine{17, 227, "Machine"};
constexpr Catalogued TitleConsumable{17, 229, "Consumable Resource(Total)"};
// The DSP_CAT columns have numbers of their own even where the English repeats: "Name" is 215 in
// the standard table, 56 here and 260 in the cluster table. A translation can therefore differ by
// table, and a change of wording has to be made for each one.
constexpr Catalogued TitleCatName{17, 56, "Name"};
constexpr Catalogued TitleCatScA{17, 57, "ScA"};
constexpr Catalogued TitleCatStA{17, 58, "StA"};
constexpr Catalogued TitleCatSchedd{17, 59, "Schedd"};
constexpr Catalogued TitleCatStartd{17, 60, "Startd"};
constexpr Catalogued TitleCatInQ{17, 61, "InQ"};
constexpr Catalogued TitleCatAct{17, 62, "Act"};
constexpr Catalogued TitleCatRun{17, 63, "Run"};
constexpr Catalogued TitleCatLdAvg{17, 64, "LdAvg"};
constexpr Catalogued TitleCatIdle{17, 65, "Idle"};
constexpr Catalogued TitleCatOpSys{17, 66, "OpSys"};
constexpr Catalogued TitleCatArch{17, 67, "Arch"};
constexpr Catalogued TitleCatVMem{17, 68, "FreeVMemory"};
constexpr Catalogued TitleCatMemory{17, 69, "Memory"};
constexpr Catalogued TitleCatDisk{17, 70, "FreeDisk"};
constexpr Catalogued TitleCatCpus{17, 72, "Cpus"};
constexpr Catalogued TitleCatMetric{17, 73, "CustMetric"};
constexpr Catalogued TitleDown{17, 255, "Down"};
constexpr Catalogued TitleDrained{17, 256, "Drained"};
constexpr Catalogued TitleDraining{17, 257, "Draining"};
constexpr Catalogued TitleFlush{17, 258, "Flush"};
constexpr Catalogued TitleSuspend{17, 259, "Suspend"};
constexpr Catalogued TitleAlternate{17, 293, "Alternate"};
constexpr Catalogued TitleClusterName{17, 260, "Name"};
constexpr Catalogued TitleGroupName{17, 261, "GROUP_NAME"};
// The three leading blanks belong to the title: with them it is 9 characters long, in a column set
// to 13. The catalog text has to carry them as well, or it no longer equals this one.
constexpr Catalogued TitleGroupSchedd{17, 263, "   Schedd"};
constexpr Catalogued TitleGroupStartd{17, 264, "   Startd"};
constexpr Catalogued TitleNMachs{17, 262, "NMachs"};
constexpr Catalogued TitleSupernode{17, 296, "Supernode"};
constexpr Catalogued TitleSuperSegment{17, 297, "SuperSegment"};
constexpr Catalogued TitleShuffle{17, 298, "ShuffleExSegment"};
constexpr Catalogued TitleSector{17, 299, "Sector"};
// Serves the supernode listing and the listing by segment, shuffle and sector alike, because both
// init functions set the same two count columns. TitleNMachs has the same text but belongs to the
// machine group table.
constexpr Catalogued TitleSuperNMachs{17, 300, "NMachs"};
constexpr Catalogued TitleSuperIdle{17, 301, "Idle"};

// The machine group long listing.
constexpr Catalogued GName{17, 8, "Name                = %1$s\n"};
// Labels in the long listings are padded to 20 characters before "= ", so that values start in
// column 23. "ReservationPermitted" fills the 20 exactly and so has no blank before its equals
// sign; a longer label would push its value out of line. VectorStringToChar3 indents the further
// entries of a list to stand under the first value.
constexpr Catalogued GMachineList{17, 265, "Machine List        = %1$s\n"};
constexpr Catalogued GNumMachines{17, 266, "Number of Machines  = %1$d\n"};
// The same text as LClasses under another number. Many lines exist in such pairs, one for groups
// and one for machines, so a rewording meant for both has to be made twice here and twice in the
// catalog.
constexpr Catalogued GClasses{17, 267, "ConfiguredClasses   = %1$s\n"};
constexpr Catalogued GPool{17, 268, "Pool                = %1$s\n"};
constexpr Catalogued GFeature{17, 269, "Feature             = %1$s\n"};
constexpr Catalogued GMaxStarters{17, 270, "Max_Starters        = %1$d\n"};
constexpr Catalogued GMaxDstg{17, 271, "Max_Dstg_Starters   = %1$d\n"};
constexpr Catalogued GPrestarted{17, 272, "Prestarted_Starters = %1$d\n"};
constexpr Catalogued GMachineMode{17, 292, "Machine Mode        = %1$s\n"};
// %f without a precision prints six decimals, so a speed of 1 appears as 1.000000. LSpeed,
// LLoadAvg and LMasterPrio print the same way.
constexpr Catalogued GSpeed{17, 273, "Speed               = %1$f\n"};
constexpr Catalogued GReservation{17, 274, "ReservationPermitted= %1$s\n"};
constexpr Catalogued GRegion{17, 275, "Region              = %1$s\n"};
constexpr Catalogued GIsland{17, 305, "Island              = %1$s\n"};
constexpr Catalogued GExplicit{17, 276, "Explicitly Defined  = %1$s\n"};
constexpr Catalogued GStartdAvail{17, 277, "StartdAvail         = %1$d\n"};
constexpr Catalogued GState{17, 278, "State               = %1$s\n"};
constexpr Catalogued GRunningTasks{17, 279, "Running Tasks       = %1$d\n"};
constexpr Catalogued GScheddAvail{17, 280, "ScheddAvail         = %1$d\n"};
constexpr Catalogued GScheddState{17, 281, "ScheddState         = %1$s\n"};
constexpr Catalogued GScheddRunning{17, 282, "ScheddRunning       = %1$d\n"};
constexpr Catalogued GPending{17, 283, "Pending             = %1$d\n"};
constexpr Catalogued GStarting{17, 284, "Starting            = %1$d\n"};
constexpr Catalogued GIdle{17, 285, "Idle                = %1$d\n"};
constexpr Catalogued GUnexpanded{17, 286, "Unexpanded          = %1$d\n"};
constexpr Catalogued GHeld{17, 287, "Held                = %1$d\n"};
constexpr Catalogued GRemoved{17, 288, "Removed             = %1$d\n"};
// The label differs from the one in the machine listing, where LRemovedPending prints
// "RemovedPending". A script that reads both listings has to know both spellings.
constexpr Catalogued GRemovePending{17, 289, "RemovePending       = %1$d\n"};
constexpr Catalogued GCompleted{17, 290, "Completed           = %1$d\n"};
constexpr Catalogued GTotalJobs{17, 291, "TotalJobs           = %1$d\n"};

// The machine long listing (8 and 305 are shared with the group listing).
constexpr Catalogued LMachine{17, 9, "Machine             = %1$s\n"};
constexpr Catalogued LMachineGroup{17, 294, "Machine Group       = %1$s\n"};
constexpr Catalogued LArch{17, 10, "Arch                = %1$s\n"};
constexpr Catalogued LOpSys{17, 11, "OpSys               = %1$s\n"};
// Sizes such as this one are passed as finished strings, while counts such as LCpus are passed as
// ints. Passing a number here would make %s treat it as a pointer.
constexpr Catalogued LVirtualMemory{17, 117, "VirtualMemory       = %1$s\n"};
constexpr Catalogued LDisk{17, 118, "Disk                = %1$s\n"};
constexpr Catalogued LKeyboardIdle{17, 16, "KeyboardIdle        = %1$d\n"};
constexpr Catalogued LTmp{17, 119, "Tmp                 = %1$s\n"};
constexpr Catalogued LLoadAvg{17, 18, "LoadAvg             = %1$f\n"};
constexpr Catalogued LClasses{17, 19, "ConfiguredClasses   = %1$s\n"};
constexpr Catalogued LPool{17, 23, "Pool                = %1$s\n"};
constexpr Catalogued LFabric{17, 93, "FabricConnectivity  = %1$s\n"};
constexpr Catalogued LAdapter{17, 24, "Adapter             = %1$s\n"};
constexpr Catalogued LFeature{17, 25, "Feature             = %1$s\n"};
constexpr Catalogued LMaxStarters{17, 26, "Max_Starters        = %1$d\n"};
constexpr Catalogued LMaxDstg{17, 247, "Max_Dstg_Starters   = %1$d\n"};
constexpr Catalogued LPrestarted{17, 132, "Prestarted_Starters = %1$d\n"};
constexpr Catalogued LTotalMemory{17, 131, "Total Memory        = %1$s\n"};
constexpr Catalogued LMemory{17, 120, "Memory              = %1$s\n"};
constexpr Catalogued LFreeReal{17, 121, "FreeRealMemory      = %1$s\n"};
constexpr Catalogued LLargePageSize{17, 128, "LargePageSize       = %1$s\n"};
constexpr Catalogued LLargePageMemory{17, 129, "LargePageMemory     = %1$s\n"};
constexpr Catalogued LFreeLargePage{17, 130, "FreeLargePageMemory = %1$s\n"};
// The page counters need a long long argument. A plain int passed through the variable argument
// list would be read with the wrong size.
constexpr Catalogued LPagesFreed{17, 122, "PagesFreed          = %1$lld\n"};
constexpr Catalogued LPagesScanned{17, 123, "PagesScanned        = %1$lld\n"};
constexpr Catalogued LPagesIn{17, 124, "PagesPagedIn        = %1$lld\n"};
constexpr Catalogued LPagesOut{17, 125, "PagesPagedOut       = %1$lld\n"};
constexpr Catalogued LConsumable{17, 99, "ConsumableResources = %1$s\n"};
constexpr Catalogued LConfigTime{17, 28, "ConfigTimeStamp     = %1$s\n"};
constexpr Catalogued LCpus{17, 29, "Cpus                = %1$d\n"};
constexpr Catalogued LSpeed{17, 30, "Speed               = %1$f\n"};
constexpr Catalogued LSubnet{17, 31, "Subnet              = %1$s\n"};
constexpr Catalogued LMasterPrio{17, 32, "MasterMachPriority  = %1$f\n"};
constexpr Catalogued LCustomMetric{17, 33, "CustomMetric        = %1$d\n"};
constexpr Catalogued LStartdAvail{17, 34, "StartdAvail         = %1$d\n"};
constexpr Catalogued LState{17, 35, "State               = %1$s\n"};
constexpr Catalogued LEntered{17, 36, "EnteredCurrentState = %1$s\n"};
constexpr Catalogued LStart{17, 37, "START               = %1$s\n"};
constexpr Catalogued LSuspend{17, 38, "SUSPEND             = %1$s\n"};
constexpr Catalogued LContinue{17, 39, "CONTINUE            = %1$s\n"};
constexpr Catalogued LVacate{17, 40, "VACATE              = %1$s\n"};
constexpr Catalogued LKill{17, 41, "KILL                = %1$s\n"};
constexpr Catalogued LMachineMode{17, 82, "Machine Mode        = %1$s\n"};
constexpr Catalogued LScheddAvail{17, 43, "ScheddAvail         = %1$d\n"};
constexpr Catalogued LScheddState{17, 44, "ScheddState         = %1$s\n"};
constexpr Catalogued LScheddRunning{17, 45, "ScheddRunning       = %1$d\n"};
constexpr Catalogued LPending{17, 46, "Pending             = %1$d\n"};
constexpr Catalogued LStarting{17, 47, "Starting            = %1$d\n"};
constexpr Catalogued LIdle{17, 48, "Idle                = %1$d\n"};
constexpr Catalogued LUnexpanded{17, 49, "Unexpanded          = %1$d\n"};
constexpr Catalogued LHeld{17, 50, "Held                = %1$d\n"};
constexpr Catalogued LRemoved{17, 51, "Removed             = %1$d\n"};
constexpr Catalogued LRemovedPending{17, 52, "RemovedPending      = %1$d\n"};
constexpr Catalogued LCompleted{17, 53, "Completed           = %1$d\n"};
constexpr Catalogued LTotalJobs{17, 54, "TotalJobs           = %1$d\n"};
constexpr Catalogued LRunningSteps{17, 133, "Running Steps       = %1$s\n"};
constexpr Catalogued LSmt{17, 213, "SMT                 = %1$s\n"};
constexpr Catalogued LRegion{17, 253, "Region              = %1$s\n"};
constexpr Catalogued LTimeStamp{17, 55, "TimeStamp           = %1$s\n"};
constexpr Catalogued LHbInterval{17, 249, "AdapterHBInterval   = %1$d\n"};
constexpr Catalogued LHbRetries{17, 250, "AdapterHBRetries    = %1$d\n"};
constexpr Catalogued LPowerPolicy{17, 309, "Power Policy        = %1$s\n"};
constexpr Catalogued LPowerState{17, 310, "Power State         = %1$s\n"};
// The unit is fixed in the text, so the value has to be in GHz already: 2.5 prints as "2.50 GHz".
constexpr Catalogued LCurrentFreq{17, 306, "Current Frequency   = %1$.2f GHz\n"};
constexpr Catalogued LSupportedFreq{17, 307, "Supported Freq. List= %1$s\n"};
// Uses a plain %.2f where the other texts number their conversions. With a single argument both
// forms read the same value, but one format must not mix them, so a second numbered value would
// require numbering this one too.
constexpr Catalogued LWeeklyEnergy{17, 311, "Weekly AC Energy Use= %.2f kWh\n"};
constexpr Catalogued LTotalEnergy{17, 312, "Total AC Energy Use = %.2f kWh\n"};

// A constant left out of this list is not covered by a check that walks it. The two titles under
// (17, 296) are missing on purpose, since one catalog entry cannot equal both.
constexpr Catalogued All[] = {
    Incompatible, InternalError, AllPresent, NoMachineStatus, NoLevel, DuplicateCategory, BadCategory,
    NoTopologyGroup, NoRegionStatus, NotConfiguredToUse, FromStartd, Generated, StartdDown, Separator,
    SeparatorChar, NoAdapters, ArchLine, TotalLine, OneSubmitOnly, SubmitOnly, OneAbsent, Absent, OneUnlisted, Unlisted,
    TitleName, TitleSchedd, TitleInQ, TitleAct, TitleStartd, TitleRun, TitleLdAvg, TitleIdle, TitleArch,
    TitleOpSys, TitleMachine, TitleConsumable, TitleCatName, TitleCatScA, TitleCatStA, TitleCatSchedd,
    TitleCatStartd, TitleCatInQ, TitleCatAct, TitleCatRun, TitleCatLdAvg, TitleCatIdle, TitleCatOpSys,
    TitleCatArch, TitleCatVMem, TitleCatMemory, TitleCatDisk, TitleCatCpus, TitleCatMetric, TitleDown,
    TitleDrained, TitleDraining, TitleFlush, TitleSuspend, TitleAlternate, TitleClusterName, TitleGroupName,
    TitleGroupSchedd, TitleGroupStartd, TitleNMachs, TitleSuperSegment, TitleShuffle, TitleSector,
    TitleSuperNMachs, TitleSuperIdle, GName, GMachineList, GNumMachines, GClasses, GPool, GFeature,
    GMaxStarters, GMaxDstg, GPrestarted, GMachineMode, GSpeed, GReservation, GRegion, GIsland, GExplicit,
    GStartdAvail, GState, GRunningTasks, GScheddAvail, GScheddState, GScheddRunning, GPending, GStarting, GIdle,
    GUnexpanded, GHeld, GRemoved, GRemovePending, GCompleted, GTotalJobs, LMachine, LMachineGroup, LArch, LOpSys,
    LVirtualMemory, LDisk, LKeyboardIdle, LTmp, LLoadAvg, LClasses, LPool, LFabric, LAdapter, LFeature,
    LMaxStarters, LMaxDstg, LPrestarted, LTotalMemory, LMemory, LFreeReal, LLargePageSize, LLargePageMemory,
    LFreeLargePage, LPagesFreed, LPagesScanned, LPagesIn, LPagesOut, LConsumable, LConfigTime, LCpus, LSpeed,
    LSubnet, LMasterPrio, LCustomMetric, LStartdAvail, LState, LEntered, LStart, LSuspend, LContinue, LVacate,
    LKill, LMachineMode, LScheddAvail, LScheddState, LScheddRunning, LPending, LStarting, LIdle, LUnexpanded,
    LHeld, LRemoved, LRemovedPending, LCompleted, LTotalJobs, LRunningSteps, LSmt, LRegion, LTimeStamp,
    LHbInterval, LHbRetries, LPowerPolicy, LPowerState, LCurrentFreq, LSupportedFreq, LWeeklyEnergy,
    LTotalEnergy,
};

}  // namespace QvrstatusMsg
