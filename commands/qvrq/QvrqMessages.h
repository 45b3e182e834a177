/*
 * Fixes, as compile-time constants, the printf-style formats that qvrq's listings, errors, usage
 * and help are printed from. A text with a catalog entry carries its set and number and is
 * gathered in an array: All for the listings, Main::All for the command line. Texts without an
 * entry are bare strings and stand outside both arrays. Each format dictates the count, order and
 * types of the arguments its caller must pass, so a constant, its catalog text and its calls have
 * to change together.
 */
#pragma once
// The messages and column titles of qvrq's listings: catalog set, number and
// the default text every call passes. The catalog (lib/util/quarv.msg) holds
// the same texts; a test checks them against these.
#include "commands/cmdutil/CmdMessages.h"

namespace QvrqMsg {

using CmdMsg::Catalogued;

// The leading %1$s in this and the other numbered errors is the slot before the colon, where
// command messages carry the program name; the uid comes second and must be passed as an int.
// Numbered arguments let a translated text use them in another order without any change to the
// call.
constexpr Catalogued NoPasswd{2, 79, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n"};
// A message number is unique only within its set, so both values are needed to find a text: number
// 43 is StepType in set 14 but UsageOpen in set 1.
constexpr Catalogued BadFormat{
    14, 333, "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n"};
constexpr Catalogued BadCategory{
    17, 89, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n"};
constexpr Catalogued DuplicateCategory{
    17, 86, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"};
// Takes six ints, the total first and then waiting, pending, running, held and preempted.
// TotalsInQuery takes the same six in the same order and differs in one word, so a caller can
// choose between the two without touching its arguments.
constexpr Catalogued TotalsInQueue{
    14, 513, "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n"};
constexpr Catalogued TotalsInQuery{
    14, 597, "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n"};
// Kept as a string because a catalog entry is text. A translated entry may be longer than one
// byte, so code that builds a rule from it should not assume a length of 1.
constexpr Catalogued SeparatorChar{14, 775, "-"};

// Column titles.
constexpr Catalogued TitleId{14, 760, "Id"};
// Titles hold neither padding nor a newline; column width and line ends have to come from the code
// that lays out the table.
constexpr Catalogued TitleOwner{14, 761, "Owner"};
constexpr Catalogued TitleSubmitted{14, 762, "Submitted"};
constexpr Catalogued TitleSt{14, 763, "ST"};
constexpr Catalogued TitleClass{14, 765, "Class"};
constexpr Catalogued TitleRunningOn{14, 766, "Running On"};
constexpr Catalogued TitleJobName{14, 147, "Job Name"};
constexpr Catalogued TitleStepName{14, 148, "Step Name"};
constexpr Catalogued TitleStepId{14, 149, "Step Id"};
// The Cat titles repeat some words used above, such as Owner (150 here, 761 for TitleOwner), yet
// they are separate catalog entries. Swapping one for the other looks the same with the default
// texts but can change the output under a translated catalog.
constexpr Catalogued TitleCatOwner{14, 150, "Owner"};
constexpr Catalogued TitleCatSt{14, 151, "ST"};
constexpr Catalogued TitleQueueDate{14, 152, "Queue Date"};
constexpr Catalogued TitleDispDate{14, 153, "Disp. Date"};
constexpr Catalogued TitleCompDate{14, 154, "Comp. Date"};
constexpr Catalogued TitleHoldUntil{14, 155, "Hold Until"};
constexpr Catalogued TitleCc{14, 156, "CC"};
constexpr Catalogued TitleImSize{14, 158, "Im.Size"};
constexpr Catalogued TitleType{14, 159, "Type"};
constexpr Catalogued TitleNm{14, 160, "NM"};
constexpr Catalogued TitleNw{14, 161, "NW"};
constexpr Catalogued TitleCatClass{14, 162, "Class"};
constexpr Catalogued TitleQvGroup{14, 163, "QV Group"};
constexpr Catalogued TitleUnixGroup{14, 164, "Unix Group"};
constexpr Catalogued TitleAccount{14, 165, "Account"};
constexpr Catalogued TitleCatRunningOn{14, 166, "Running On"};

// The long listing's lines.
constexpr Catalogued JobName{14, 11, "           Job Name: %1$s\n"};
// The label is padded on the left to 19 characters, here 10 spaces plus the 9 of "Step Name",
// which puts the colon in column 20 and the value in column 22. Count the same way when adding a
// line, or its value will stand out of the column.
constexpr Catalogued StepName{14, 12, "          Step Name: %1$s\n"};
// An int goes in directly here, whereas CompletionCode, ImageSize and the limits below take %s.
// For those the caller must first turn the number into text, which also leaves the units and the
// wording for an unset value to the caller; passing a raw number to a %s is undefined behaviour.
constexpr Catalogued StructVersion{14, 13, "  Structure Version: %1$d\n"};
constexpr Catalogued Owner{14, 14, "              Owner: %1$s\n"};
constexpr Catalogued QueueDate{14, 15, "         Queue Date: %1$s\n"};
constexpr Catalogued StatusLine{14, 16, "             Status: %1$s\n"};
constexpr Catalogued Eligibility{14, 839, "   Eligibility Time: %1$s\n"};
constexpr Catalogued DispatchTime{14, 17, "      Dispatch Time: %1$s\n"};
constexpr Catalogued DstgScript{14, 810, "Data Staging Script: %1$s\n"};
constexpr Catalogued CompletionDate{14, 19, "    Completion Date: %1$s\n"};
constexpr Catalogued CompletionCode{14, 20, "    Completion Code: %1$s\n"};
constexpr Catalogued Notifications{14, 26, "      Notifications: %1$s\n"};
constexpr Catalogued ImageSize{14, 28, " Virtual Image Size: %1$s\n"};
constexpr Catalogued LargePage{14, 604, "         Large Page: %1$s\n"};
constexpr Catalogued Trace{14, 834, "              Trace: %1$s\n"};
constexpr Catalogued Coschedule{14, 753, "         Coschedule: %1$s\n"};
constexpr Catalogued SmtRequired{14, 756, "       SMT required: %1$s\n"};
constexpr Catalogued ZelmarJob{14, 758, "    Zelmar Job: %1$s\n"};
constexpr Catalogued ZelmarJobId{14, 759, "  Zelmar JobID: %1$d\n"};
constexpr Catalogued Checkpointable{14, 434, "     Checkpointable: %1$s\n"};
// The two strings are joined with nothing between them, so a path separator must already be part
// of one argument: "/ckpt/" and "run1" give /ckpt/run1, while "/ckpt" and "run1" give /ckptrun1.
// When there is no first part, pass an empty string, not null.
constexpr Catalogued CkptSubDir{14, 757, "  Checkpoint SubDir: %1$s%2$s\n"};
constexpr Catalogued CkptFile{14, 428, "    Checkpoint File: %1$s%2$s\n"};
constexpr Catalogued CkptExecDir{14, 684, "   Ckpt Execute Dir: %1$s\n"};
constexpr Catalogued RestartFromCkpt{14, 519, "  Restart From Ckpt: %1$s\n"};
constexpr Catalogued RestartSameNodes{14, 429, " Restart Same Nodes: %1$s\n"};
constexpr Catalogued Restart{14, 30, "            Restart: %1$s\n"};
constexpr Catalogued Preemptable{14, 629, "        Preemptable: %1$s\n"};
constexpr Catalogued PreemptWaitCount{14, 630, " Preempt Wait Count: %1$d\n"};
constexpr Catalogued HoldUntil{14, 31, "     Hold Job Until: %1$s\n"};
constexpr Catalogued RSet{14, 714, "               RSet: %1$s\n"};
constexpr Catalogued McmAffinity{14, 715, "Mcm Affinity Option: %1$s\n"};
constexpr Catalogued TaskAffinity{14, 792, "      Task Affinity: %1$s\n"};
// The second space after the colon, here and in ParallelThreads, belongs to the text. Removing it
// means changing the catalog entry as well, since the two are meant to be identical.
constexpr Catalogued CpusPerCore{14, 793, "      Cpus Per Core:  %1$d\n"};
constexpr Catalogued ParallelThreads{14, 800, "   Parallel Threads:  %1$d\n"};
constexpr Catalogued Cmd{14, 32, "                Cmd: %1$s\n"};
constexpr Catalogued Args{14, 33, "               Args: %1$s\n"};
constexpr Catalogued Env{14, 34, "                Env: %1$s\n"};
constexpr Catalogued In{14, 35, "                 In: %1$s\n"};
constexpr Catalogued Out{14, 36, "                Out: %1$s\n"};
constexpr Catalogued Err{14, 37, "                Err: %1$s\n"};
constexpr Catalogued Iwd{14, 38, "Initial Working Dir: %1$s\n"};
constexpr Catalogued Dependency{14, 39, "         Dependency: %1$s\n"};
constexpr Catalogued DstgDependency{14, 40, "Data Stg Dependency: %1$s\n"};
constexpr Catalogued TaskGeometry{14, 363, "      Task_geometry: %1$s\n"};
constexpr Catalogued Resources{14, 364, "          Resources: %1$s\n"};
constexpr Catalogued NodeResources{14, 780, "     Node Resources: %1$s\n"};
constexpr Catalogued StepResources{14, 840, "     Step Resources: %1$s\n"};
constexpr Catalogued Requirements{14, 41, "       Requirements: %1$s\n"};
constexpr Catalogued Preferences{14, 42, "        Preferences: %1$s\n"};
constexpr Catalogued StepType{14, 43, "          Step Type: %1$s\n"};
// Processor counts are passed as text in this line and the next, unlike NodeMinimum and
// NodeMaximum in the node section, which take ints. The two pairs of formats are therefore not
// interchangeable.
constexpr Catalogued MinProcessors{14, 44, "     Min Processors: %1$s\n"};
constexpr Catalogued MaxProcessors{14, 45, "     Max Processors: %1$s\n"};
constexpr Catalogued AllocatedHost{14, 46, "     Allocated Host: %1$s\n"};
constexpr Catalogued NodeUsage{14, 344, "         Node Usage: %1$s\n"};
constexpr Catalogued SubmittingHost{14, 47, "    Submitting Host: %1$s\n"};
constexpr Catalogued ScheddHost{14, 658, "        Schedd Host: %1$s\n"};
constexpr Catalogued JobQueueKey{14, 672, "      Job Queue Key: %1$s\n"};
constexpr Catalogued NotifyUser{14, 48, "        Notify User: %1$s\n"};
constexpr Catalogued Shell{14, 49, "              Shell: %1$s\n"};
constexpr Catalogued QuarvelGroup{14, 50, "  Quarvel Group: %1$s\n"};
constexpr Catalogued Class{14, 51, "              Class: %1$s\n"};
// Hard and soft limits are separate entries with a label each, so a caller prints two lines per
// limit and formats each value itself. The numbers do not follow from one another (Ckpt has 431
// and 433, As has 782 and 783), so a new pair cannot be numbered by a rule.
constexpr Catalogued CkptHard{14, 431, "    Ckpt Hard Limit: %1$s\n"};
constexpr Catalogued CkptSoft{14, 433, "    Ckpt Soft Limit: %1$s\n"};
constexpr Catalogued CpuHard{14, 53, "     Cpu Hard Limit: %1$s\n"};
constexpr Catalogued CpuSoft{14, 55, "     Cpu Soft Limit: %1$s\n"};
constexpr Catalogued DataHard{14, 57, "    Data Hard Limit: %1$s\n"};
constexpr Catalogued DataSoft{14, 59, "    Data Soft Limit: %1$s\n"};
constexpr Catalogued AsHard{14, 782, "      As Hard Limit: %1$s\n"};
constexpr Catalogued AsSoft{14, 783, "      As Soft Limit: %1$s\n"};
constexpr Catalogued NprocHard{14, 784, "   Nproc Hard Limit: %1$s\n"};
constexpr Catalogued NprocSoft{14, 785, "   Nproc Soft Limit: %1$s\n"};
constexpr Catalogued MemlockHard{14, 786, " Memlock Hard Limit: %1$s\n"};
constexpr Catalogued MemlockSoft{14, 787, " Memlock Soft Limit: %1$s\n"};
constexpr Catalogued LocksHard{14, 788, "   Locks Hard Limit: %1$s\n"};
constexpr Catalogued LocksSoft{14, 789, "   Locks Soft Limit: %1$s\n"};
constexpr Catalogued NofileHard{14, 790, "  Nofile Hard Limit: %1$s\n"};
constexpr Catalogued NofileSoft{14, 791, "  Nofile Soft Limit: %1$s\n"};
constexpr Catalogued CoreHard{14, 61, "    Core Hard Limit: %1$s\n"};
constexpr Catalogued CoreSoft{14, 63, "    Core Soft Limit: %1$s\n"};
constexpr Catalogued FileHard{14, 65, "    File Hard Limit: %1$s\n"};
constexpr Catalogued FileSoft{14, 67, "    File Soft Limit: %1$s\n"};
constexpr Catalogued StackHard{14, 69, "   Stack Hard Limit: %1$s\n"};
constexpr Catalogued StackSoft{14, 71, "   Stack Soft Limit: %1$s\n"};
constexpr Catalogued RssHard{14, 73, "     Rss Hard Limit: %1$s\n"};
constexpr Catalogued RssSoft{14, 75, "     Rss Soft Limit: %1$s\n"};
constexpr Catalogued StepCpuHard{14, 77, "Step Cpu Hard Limit: %1$s\n"};
constexpr Catalogued StepCpuSoft{14, 79, "Step Cpu Soft Limit: %1$s\n"};
constexpr Catalogued WallClkHard{14, 81, "Wall Clk Hard Limit: %1$s\n"};
constexpr Catalogued WallClkSoft{14, 83, "Wall Clk Soft Limit: %1$s\n"};
constexpr Catalogued Comment{14, 84, "            Comment: %1$s\n"};
constexpr Catalogued Account{14, 85, "            Account: %1$s\n"};
constexpr Catalogued UnixGroup{14, 86, "         Unix Group: %1$s\n"};
constexpr Catalogued BulkTransfer{14, 623, "      Bulk Transfer: %1$s\n"};
constexpr Catalogued AdapterRequirement{14, 209, "Adapter Requirement: %1$s\n"};
constexpr Catalogued StepCpus{14, 419, "          Step Cpus: %1$d\n"};
constexpr Catalogued StepVirtualMemory{14, 502, "Step Virtual Memory: %1$s\n"};
constexpr Catalogued StepRealMemory{14, 503, "   Step Real Memory: %1$s\n"};
constexpr Catalogued StepLargePage{14, 807, "Step Large Page Mem: %1$s\n"};
constexpr Catalogued TopologyRequirement{14, 838, "Topology Requirement: %1$s\n"};
constexpr Catalogued NetworkUsages{14, 831, "     Network Usages: %1$s\n"};
constexpr Catalogued MonitorProgram{14, 222, "    Monitor Program: %1$s\n"};

// Energy lines.
constexpr Catalogued EnergyTag{14, 843, "  Energy Policy Tag: %1$s\n"};
// The argument is a double already expressed in percent: 12.5 prints as 12.50%, whereas the
// fraction 0.25 would print as 0.25% and not 25%. The doubled %% is what makes printf emit one
// percent sign.
constexpr Catalogued PerfVariation{14, 844, "    Perf. Variation: %1$.2f%%\n"};
constexpr Catalogued PerfDegradation{14, 857, "  Perf. Degradation: %1$.2f%%\n"};
constexpr Catalogued EnergySavings{14, 848, "Req. Energy Savings: %1$.2f%%\n"};
// Nothing converts the value, so it must arrive in GHz: 2.4 prints as 2.40 GHz, but the same
// frequency given in MHz would print as 2400.00 GHz.
constexpr Catalogued CpuFrequency{14, 845, "      CPU Frequency: %1$.2f GHz\n"};
// With no precision given, %f prints six decimals, so 1.5 appears as 1.500000 kWh.
constexpr Catalogued PowerConsumed{14, 846, "Est. Power Consumed: %1$f kWh\n"};
// One duration is passed twice, as ready text and as an int of seconds, for example "00:01:30" and
// 90. The format cannot check that they agree, so derive both from the same value.
constexpr Catalogued ExecutionTime{14, 847, "Est. Execution Time: %1$s (%2$d seconds)\n"};

// The node section.
constexpr Catalogued NodeSeparator{
    14, 368, "--------------------------------------------------------------------------------\n"};
constexpr Catalogued NodeTitle{14, 129, "Node\n"};
// An underline is a catalog entry of its own, so a translation with a longer title can lengthen
// the dashes too. Changing a title here means adjusting its underline by hand; the same holds for
// the Master Task, Task and host status headings.
constexpr Catalogued NodeUnderline{14, 130, "----\n"};
// Node lines align differently from the lines above: the label starts after three spaces and is
// padded on the right, with the colon again in column 20. The Master Task and Task lines indent by
// six spaces and keep that same colon column.
constexpr Catalogued NodeName{14, 131, "   Name            : %1$s\n"};
constexpr Catalogued NodeRequirements{14, 132, "   Requirements    : %1$s\n"};
constexpr Catalogued NodePreferences{14, 133, "   Preferences     : %1$s\n"};
constexpr Catalogued NodeBlocking{14, 365, "   Blocking        : %1$s\n"};
constexpr Catalogued NodeTotalTasks{14, 366, "   Total Tasks     : %1$d\n"};
constexpr Catalogued NodeMinimum{14, 134, "   Node minimum    : %1$d\n"};
constexpr Catalogued NodeMaximum{14, 135, "   Node maximum    : %1$d\n"};
constexpr Catalogued NodeActual{14, 136, "   Node actual     : %1$d\n"};
// The form for an empty host list: the label alone, with no arguments. With hosts present,
// FirstAllocatedHost prints the label and the first host, and NextAllocatedHost prints one further
// host per line, so three hosts take one First line and two Next lines.
constexpr Catalogued NoAllocatedHosts{14, 139, "   Allocated Hosts :\n"};
constexpr Catalogued FirstAllocatedHost{14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n"};
// The + stands where the first line has its colon, which lines the hosts up under each other. Both
// lines take the same three strings, joined by colons.
constexpr Catalogued NextAllocatedHost{14, 138, "                   + %1$s:%2$s:%3$s\n"};
constexpr Catalogued MasterTask{14, 310, "   Master Task\n"};
constexpr Catalogued MasterUnderline{14, 311, "   -----------\n"};
constexpr Catalogued Executable{14, 143, "      Executable   : %1$s\n"};
constexpr Catalogued ExecArgs{14, 144, "      Exec Args    : %1$s\n"};
constexpr Catalogued TaskTitle{14, 140, "   Task\n"};
constexpr Catalogued TaskUnderline{14, 141, "   ----\n"};
// The count is a %s, so it has to be formatted as text before the call, unlike NodeTotalTasks,
// which takes an int.
constexpr Catalogued NumTaskInst{14, 145, "      Num Task Inst: %1$s\n"};
constexpr Catalogued TaskInstanceLine{14, 146, "      Task Instance: %1$s\n"};

// The hierarchical host display.
constexpr Catalogued HostsFromCluster{14, 822, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n"};
// This heading names no cluster. HostsFromCluster is the variant that does, and it also starts
// with a newline that this one lacks, so changing from one to the other adds or removes a blank
// line above the heading.
constexpr Catalogued HostsTitle{14, 777, "Job Step Status on Allocated Hosts \n"};
// The second newline leaves an empty line between the heading and the first HostStatus line.
constexpr Catalogued HostsUnderline{14, 778, "----------------------------------\n\n"};
constexpr Catalogued HostStatus{14, 779, "    %1$s:%2$s\n"};
// Takes a single string for all the clusters, so several names must be joined by the caller before
// the call.
constexpr Catalogued NoHostsFrom{14, 823, "\nNo hosts received from the following clusters: %1$s\n"};

// Filled by hand: the compiler does not notice a constant that is declared above but left out
// here, and code walking the array would then pass over it. Add each new listing text in both
// places. The command line's texts belong in Main::All instead, and the plain strings below do not
// fit because they have no set or number.
constexpr Catalogued All[] = {
    NoPasswd, BadFormat, BadCategory, DuplicateCategory, TotalsInQueue, TotalsInQuery, SeparatorChar,
    TitleId, TitleOwner, TitleSubmitted, TitleSt, TitleClass, TitleRunningOn, TitleJobName, TitleStepName,
    TitleStepId, TitleCatOwner, TitleCatSt, TitleQueueDate, TitleDispDate, TitleCompDate, TitleHoldUntil,
    TitleCc, TitleImSize, TitleType, TitleNm, TitleNw, TitleCatClass, TitleQvGroup, TitleUnixGroup,
    TitleAccount, TitleCatRunningOn, JobName, StepName, StructVersion, Owner, QueueDate, StatusLine, Eligibility,
    DispatchTime, DstgScript, CompletionDate, CompletionCode, Notifications, ImageSize, LargePage, Trace,
    Coschedule, SmtRequired, ZelmarJob, ZelmarJobId, Checkpointable, CkptSubDir, CkptFile, CkptExecDir,
    RestartFromCkpt, RestartSameNodes, Restart, Preemptable, PreemptWaitCount, HoldUntil, RSet, McmAffinity,
    TaskAffinity, CpusPerCore, ParallelThreads, Cmd, Args, Env, In, Out, Err, Iwd, Dependency, DstgDependency,
    TaskGeometry, Resources, NodeResources, StepResources, Requirements, Preferences, StepType, MinProcessors,
    MaxProcessors, AllocatedHost, NodeUsage, SubmittingHost, ScheddHost, JobQueueKey, NotifyUser, Shell,
    QuarvelGroup, Class, CkptHard, CkptSoft, CpuHard, CpuSoft, DataHard, DataSoft, AsHard, AsSoft, NprocHard,
    NprocSoft, MemlockHard, MemlockSoft, LocksHard, LocksSoft, NofileHard, NofileSoft, CoreHard, CoreSoft,
    FileHard, FileSoft, StackHard, StackSoft, RssHard, RssSoft, StepCpuHard, StepCpuSoft, WallClkHard,
    WallClkSoft, Comment, Account, UnixGroup, BulkTransfer, AdapterRequirement, StepCpus, StepVirtualMemory,
    StepRealMemory, StepLargePage, TopologyRequirement, NetworkUsages, MonitorProgram, EnergyTag,
    PerfVariation, PerfDegradation, EnergySavings, CpuFrequency, PowerConsumed, ExecutionTime, NodeSeparator,
    NodeTitle, NodeUnderline, NodeName, NodeRequirements, NodePreferences, NodeBlocking, NodeTotalTasks,
    NodeMinimum, NodeMaximum, NodeActual, NoAllocatedHosts, FirstAllocatedHost, NextAllocatedHost, MasterTask,
    MasterUnderline, Executable, ExecArgs, TaskTitle, TaskUnderline, NumTaskInst, TaskInstanceLine,
    HostsFromCluster, HostsTitle, HostsUnderline, HostStatus, NoHostsFrom};

// Plain lines (no catalog entry).
constexpr const char* StepBanner = "=============== Job Step %1$s.%2$d.%3$d@%4$s ===============\n";
// Takes the same four arguments as StepBanner, in the same order: string, int, int, string.
// "hostA", 12, 0 and "c1" give hostA.12.0@c1 in both, so the banner and this line agree as long as
// they are fed alike.
constexpr const char* StepIdLine = "        Job Step Id: %1$s.%2$d.%3$d@%4$s\n";
constexpr const char* SchedulerIdLine = "       Scheduler ID: %s\n";
// This line and the next two are the value-less forms of CpuFrequency, PowerConsumed and
// ExecutionTime, for output where there is no figure to show. They repeat those labels literally,
// so a label changed above must be changed here too, and they stay in English whatever catalog is
// in use.
constexpr const char* NoCpuFrequency = "      CPU Frequency:\n";
constexpr const char* NoPowerConsumed = "Est. Power Consumed:\n";
constexpr const char* NoExecutionTime = "Est. Execution Time:\n";
// The arguments here are unnumbered and are taken strictly in order: the four parts of the step
// id, then the status as an int. Do not number only some of them, because a printf format may not
// mix both styles.
constexpr const char* CannotDetermine = "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n";

// The command line: usage pieces, help, option checks.
namespace Main {
// The caller supplies both option names complete with their dash, as in "-l" and "-f", since the
// text adds none. One message thus serves every incompatible pair.
constexpr Catalogued Incompatible{1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};
// The usage line is assembled from fragments that bring their own leading space and no newline.
// With "qvrq" as the argument, UsageHead, UsageOpen, UsageQ, UsageH and UsageClose print "Usage:
// qvrq [ -? -H ]", so an option can be left out without disturbing the spacing.
constexpr Catalogued UsageHead{1, 42, "Usage: %1$s"};
constexpr Catalogued UsageOpen{1, 43, " ["};
constexpr Catalogued UsageClose{1, 44, " ]"};
constexpr Catalogued UsageQ{1, 49, " -?"};
// Upper and lower case are different options: UsageH is -H, extended help, and UsageHosts is -h,
// the host list. Likewise UsageW is -W, column width, and UsageWlm is -w, the WLM statistics.
constexpr Catalogued UsageH{1, 47, " -H"};
constexpr Catalogued UsageV{1, 50, " -v"};
constexpr Catalogued UsageW{1, 68, " -W"};
constexpr Catalogued UsageL{1, 55, " -l"};
constexpr Catalogued UsageM{1, 90, " -m"};
constexpr Catalogued UsageWlm{1, 54, " -w"};
// A job list may follow -j or stand alone on the command line, which is why JobListTwice speaks of
// the list and not of the option.
constexpr Catalogued UsageJ{1, 56, " -j joblist | joblist"};
constexpr Catalogued UsageU{1, 57, " -u userlist"};
constexpr Catalogued UsageHosts{1, 58, " -h hostlist"};
constexpr Catalogued UsageF{1, 60, " -f category_list"};
constexpr Catalogued UsageR{1, 61, " -r category_list"};
constexpr Catalogued UsageS{1, 194, " -S <total | user | group | class>"};
constexpr Catalogued HelpOptions{1, 62, "Options:"};
// Help texts have no final newline, so the line break between two of them must come from the code
// that prints them. They are also spread over sets 1 and 14, so the set cannot be inferred from
// the neighbouring entry.
constexpr Catalogued HelpQ{1, 64, " -?  Provides a short usage message."};
constexpr Catalogued HelpH{1, 63, " -H  Provides extended help information."};
constexpr Catalogued HelpV{1, 120,
                           " -v  Outputs the name of the command, release number, service level,\n     service level "
                           "date, and operating system used to build the command."};
constexpr Catalogued HelpW{1, 69,
                           " -W  Specifies that the width of columns in tabular output will be\n     increased to fit "
                           "widest entry."};
constexpr Catalogued HelpL{14, 437,
                           " -l  Specifies that a long listing be generated for each job for\n     which status is "
                           "requested."};
constexpr Catalogued HelpM{14, 835,
                           " -m  Specifies that a medium listing without node or task information be generated for "
                           "each job for\n     which status is requested."};
constexpr Catalogued HelpWlm{14, 812,
                             " -w  Provides Holvik WLM CPU and memory statistics (real, virtual and large page)\n     "
                             "for running jobs only. This option only accepts a single hostname\n     and a single "
                             "step id when used in conjunction with the -h flag."};
// Unlike the help texts above, this one does not name its option; it begins with "Is a" and reads
// as the continuation of a line such as UsageJ printed just before it. HelpU and HelpHosts work
// the same way.
constexpr Catalogued HelpJ{14, 438,
                           "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n"
                           "     host   - name of the machine to which the job was submitted\n              "
                           "(delimited by dot). Defaults to the local machine.\n     jobid  - job ID assigned to "
                           "the job when it was submitted\n              using the qvsubmit command.\n     stepid - "
                           "step ID assigned to the job step when it was submitted\n              using the "
                           "qvsubmit command. Default is to include all\n              steps of the job."};
constexpr Catalogued HelpU{14, 439,
                           "     Is a blank-delimited list of users. When used with -h option,\n     only the user's "
                           "jobs monitored on the machines in the hostlist\n     are queried. When used alone, only "
                           "the user's jobs monitored \n     on the schedd host are queried."};
constexpr Catalogued HelpHosts{14, 440,
                               "     Is a blank-delimited list of machines.\n     When used with -u option, the "
                               "userlist is used to further select\n     jobs for querying."};
// Relies on the category list that only HelpFormat spells out, so it makes sense only after that
// text. HelpFormat doubles its percent signs and must go through a printf-style call to show %jn;
// written out raw it would show %%jn.
constexpr Catalogued HelpR{14, 443,
                           "     Specifies that a raw listing consisting of fields\n     specified in category_list be "
                           "generated for each machine for which\n     status is requested. The supported categories "
                           "of -r option are the\n     same as those associated with the -f option.\n\n     NOTE: "
                           "-f, -r, -l options are mutually exclusive."};
constexpr Catalogued NoSummaryKind{14, 693,
                                   "%1$s: 2512-417 No valid job summary type was specified. A valid job summary "
                                   "type is required with the -S option.\n"};
// Reports a repeated job list. The next entry and UsersAfterJobs cover one conflict from its two
// sides: a job list that arrives after a user list, and -u arriving after a job list.
constexpr Catalogued JobListTwice{14, 335, "%1$s: 2512-273 A job list can be specified only once.\n"};
constexpr Catalogued JobListWithUsers{
    14, 336, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n"};
constexpr Catalogued BadJobList{14, 337,
                                "%1$s: 2512-275 An error was detected while processing the list of job names.\n"};
constexpr Catalogued NoHostList{
    14, 319, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
constexpr Catalogued BadHostList{
    14, 324, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n"};
constexpr Catalogued UsersAfterJobs{
    14, 323, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n"};
constexpr Catalogued NoUserList{
    14, 320, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"};
constexpr Catalogued BadUserList{
    14, 325, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n"};
constexpr Catalogued InternalError{7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n"};
// Together with the next two entries this states the rule for -w combined with -h: exactly one
// host and exactly one step id. No step, several hosts and several steps each have their own
// message.
constexpr Catalogued WlmNeedsStep{
    14, 453, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n"};
constexpr Catalogued WlmOneHost{14, 454, "%1$s: 2512-279 The -w option only supports a single hostname.\n"};
constexpr Catalogued WlmOneStep{14, 455,
                                "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n"};
constexpr Catalogued NoJobStatus{14, 3, "%1$s: There is currently no job status to report.\n"};
// Takes the step id as one finished string, whereas StepBanner builds the id from four arguments.
constexpr Catalogued WlmBanner{14, 446, "=============== Job Step %1$s ===============\n"};
// Only the host name, with no newline; the line has to be ended by whatever is printed next.
constexpr Catalogued WlmHost{14, 410, "%1$s"};
constexpr Catalogued WlmCpu{14, 447, "\tResource: CPU\n"};
// An int, while WlmSnapshot64 prints the same label from a long long. Choose by the type of the
// value, not by the text: passing a 64-bit number to %d is undefined behaviour and can print a
// wrong figure.
constexpr Catalogued WlmSnapshot{14, 448, "\t\tsnapshot: %1$d\n"};
constexpr Catalogued WlmTotal{14, 449, "\t\ttotal: %1$lld\n"};
constexpr Catalogued WlmReal{14, 450, "\tResource: Real Memory\n"};
constexpr Catalogued WlmHighWater{14, 451, "\t\thigh water: %1$lld\n"};
constexpr Catalogued WlmVirtual{14, 805, "\tResource: Virtual Memory\n"};
constexpr Catalogued WlmSnapshot64{14, 806, "\t\tsnapshot: %1$lld\n"};
constexpr Catalogued WlmLargePage{14, 808, "\tResource: Large Page Memory\n"};
// The first argument is the name the record is counted under, which shifts the six counts by one
// compared with TotalsInQueue. "batch", 5, 2, 1, 1, 1, 0 prints "batch: 5 job steps in queue, 2
// waiting, 1 pending, 1 running, 1 held, 0 preempted."
constexpr Catalogued SummaryLine{14, 836,
                                 "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d "
                                 "held, %7$d preempted.\n"};

// Inside Main the bare name All means this array and hides the one in QvrqMsg. Neither contains
// the other, so covering every catalogued text means walking both, and a new command line text has
// to be entered here by hand.
constexpr Catalogued All[] = {
    Incompatible, UsageHead, UsageOpen, UsageClose, UsageQ, UsageH, UsageV, UsageW, UsageL, UsageM, UsageWlm,
    UsageJ, UsageU, UsageHosts, UsageF, UsageR, UsageS, HelpOptions, HelpQ, HelpH, HelpV, HelpW, HelpL, HelpM,
    HelpWlm, HelpJ, HelpU, HelpHosts, HelpR, NoSummaryKind, JobListTwice, JobListWithUsers, BadJobList, NoHostList,
    BadHostList, UsersAfterJobs, NoUserList, BadUserList, InternalError, WlmNeedsStep, WlmOneHost, WlmOneStep,
    NoJobStatus, WlmBanner, WlmHost, WlmCpu, WlmSnapshot, WlmTotal, WlmReal, WlmHighWater, WlmVirtual,
    WlmSnapshot64, WlmLargePage, SummaryLine};

// Plain texts.
constexpr const char* HelpFormat =
    "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each job "
    "for which status is\n     requested. The category_list is a blank delimited list and can be\n     any "
    "combinations and permutations of the following categories:\n\n     %%jn    Job Name\n     %%sn    Step "
    "Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd    "
    "Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion Code\n     "
    "%%is    Virtual Image Size\n     %%jt    Job Type (serial/parallel/pvm)\n     %%nh    Number of hosts "
    "allocated to job\n     %%gl    Quarvel Group\n     %%gu    Unix Group\n     %%a     Account Number\n     "
    "%%h     Host (First hostname if more than one host allocated to job)";
// Like NotEnforced, this is a full error line with the program name as its argument, but it has no
// message number or catalog entry, so it is printed directly as a format and is not part of All.
constexpr const char* HostNeedsWlm =
    "%1$s: The -h option is compatible with a job list only when the -w option is also specified.\n";
constexpr const char* NotEnforced = "%1$s: Consumable resources are not being enforced for this cluster.\n";
}  // namespace Main

}  // namespace QvrqMsg
