// A step's WLM class: its bounds from the step's consumable requirements and
// the cluster's enforcement settings.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvResource.h"
#include "fwork/NetProcess.h"
#include "job/Node.h"
#include "job/QvResourceReq.h"
#include "job/Task.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"
#include "wlm/wlm.h"

namespace {

// These values index kNames, kBoth, kNotRequested and the per-resource arrays in createWLMClass().
// A new resource needs an entry at the same position in each table, and RESOURCES must stay last
// so that it equals their size.
enum { CPU = 0, MEM = 1, VMEM = 2, LPMEM = 3, RESOURCES = 4 };
// The same strings are used to search the node's and the task's requirements, the machine's
// resources and the cluster's enforcement settings. A spelling changed here would make those
// lookups miss.
const char* const kNames[RESOURCES] = {"ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory",
                                       "ConsumableLargePageMemory"};
// Each of these formats takes exactly one argument, the step id.
const char* const kBoth[RESOURCES] = {
    "WLM(createWLMClass): CPU requirement exists in both node and task.  No CPU enforcement will be done for step "
    "%s. [Startd]\n",
    "WLM(createWLMClass): ConsumableMemory requirement exists in both node and task.  No memory enforcement will be "
    "done for step %s. [Startd]\n",
    "WLM(createWLMClass): ConsumableVirtualMemory requirement exists in both node and task.  No virtual memory "
    "enforcement will be done for step %s. [Startd]\n",
    "WLM(createWLMClass): ConsumableLargePageMemory requirement exists in both node and task.  No large page memory "
    "enforcement will be done for step %s. [Startd]\n",
};
const char* const kNotRequested[RESOURCES] = {
    "WLM(createWLMClass): Cluster says to enforce ConsumableCpus but no ConsumableCpus resource requirements are "
    "defined for this step. No CPU enforcement will be done. [Startd]\n",
    "WLM(createWLMClass): Cluster says to enforce ConsumableMemory but no ConsumableMemory resource requirement is "
    "defined for this step. No consumable memory enforcement will be done. [Startd]\n",
    "WLM(createWLMClass): Cluster says to enforce ConsumableVirtualMemory but no ConsumableVirtualMemory resource "
    "requirement is defined for this step. No virtual memory enforcement will be done. [Startd]\n",
    "WLM(createWLMClass): Cluster says to enforce ConsumableLargePageMemory but no ConsumableLargePageMemory "
    "resource requirement is defined for this step. No large page memory enforcement will be done. [Startd]\n",
};

// A failed switch is only logged and the caller goes on, so there is no result to test. Each call
// needs a matching back() before createWLMClass() can return.
void toRoot() {
    dprintfx(D_FULLDEBUG, "WLM(createWLMClass): Calling setEuidEgid to root and system. [Startd]\n");
    if (NetProcess::setEuidEgid(0, 0) != 0)
        dprintfx(D_FULLDEBUG,
                 "WLM(createWLMClass): setEuidEgid failed. Interaction with WLM will continue. [Startd]\n");
}

void back() {
    dprintfx(D_FULLDEBUG, "WLM(createWLMClass): Calling unsetEuidEgid. [Startd]\n");
    if (NetProcess::unsetEuidEgid() != 0) dprintfx(D_FULLDEBUG, "WLM(createWLMClass): unsetEuidEgid failed. [Startd]\n");
}

// The total of a machine resource for shares: lowered to the machine's own
// figure when larger and the configuration, not the startd, gave it.
uint64_t shareTotal(const QvResource& r, int64_t machine) {
    uint64_t total = r.initial();
    // With 16 configured on a machine that has 8, the total becomes 8, and a step requiring 4 CPUs
    // gets 4 * 1024 / 8 = 512 shares instead of 256. A machine figure of 0 or less counts as
    // unknown and leaves the total alone.
    if (machine > 0 && total > static_cast<uint64_t>(machine) && r.getResourcesFromStartd() == 0)
        total = static_cast<uint64_t>(machine);
    return total;
}

}  // namespace

// Fills one class definition and creates the class at the end. For each resource it finds the
// requirement on the node or the task, turns it into a share, a percentage or an absolute limit,
// and sets handled once a value is stored in def. A missing node, task or requirement gives -1. If
// nothing was handled, no class is created and the result of the init call is returned; otherwise
// the result comes from creating the class and, after the job's start, from assigning its
// processes.
int StartdStep::createWLMClass(int jobstart) {
    QvCluster* cl = QvConfig::this_cluster;
    StartdMachine* m = StartdMachine::local();
    // Shares are the policy when there is no cluster configuration. In that case enforced[] is
    // false throughout, so the value then only shows in the log.
    const int policy = cl != nullptr ? cl->enforcePolicy() : QvCluster::WLMSHARES;
    const char* sid = id().data();
    dprintfx(D_FULLDEBUG, "WLM(createWLMClass): Enforcement policy = %d [Startd]\n", policy);

    toRoot();
    wlm_args def;
    // The structure is cleared first and given its version before the init call, which needs
    // versflags to know the layout it is handed.
    std::memset(&def, 0, sizeof def);
    def.versflags = WLM_VERSION;
    dprintfx(D_FULLDEBUG, "WLM(createWLMClass): Call wlm_init_class_definition. [Startd]\n");
    // A failure does not stop the method. The code is kept because it becomes the return value
    // when no resource ends up being handled.
    const int init_rc = wlm_init_class_definition(&def);
    if (init_rc != 0)
        dprintfx(D_FULLDEBUG, "WLM(createWLMClass): wlm_init_class_definition failed, rc = %d, errno = %d [Startd]\n",
                 init_rc, errno);
    // The class is named after the starter's pid, for example QUARV/4200. cleanStarterGroup()
    // builds the same name from the pid when the starter has ended, so the two formats must stay
    // alike.
    std::snprintf(def.wlm_class.name, sizeof def.wlm_class.name, "QUARV/%d", StarterPid.load());
    // Root is given up here already, so the early returns below need no clean-up. It is taken
    // again just for creating the class.
    back();

    UiLink<Node>* link = nullptr;
    Node* node = getFirstNode(link);
    if (node == nullptr) {
        dprintfx(D_FULLDEBUG,
                 "WLM(createWLMClass): No node object found for step %s. No WLM class will be created and no "
                 "enforcement will be done. [Startd]\n",
                 sid);
        return -1;
    }
    QvResourceReq nreq[RESOURCES], treq[RESOURCES];
    bool nhas[RESOURCES], thas[RESOURCES];
    for (int i = 0; i < RESOURCES; ++i) nhas[i] = node->findResourceReq(string(kNames[i]), nreq[i]);
    // One task stands for all of them: in a parallel step any task other than the master,
    // otherwise the master task. Its requirement is multiplied by its number of instances further
    // down.
    Task* task = mode() == Step::PARALLEL ? node->getAnyNonMasterTask() : masterTask();
    if (task == nullptr) {
        dprintfx(D_FULLDEBUG,
                 "WLM(createWLMClass): No task object found for step %s. No WLM class will be created and no "
                 "enforcement will be done. [Startd]\n",
                 sid);
        return -1;
    }
    bool any = false;
    for (int i = 0; i < RESOURCES; ++i) {
        thas[i] = task->findResourceReq(string(kNames[i]), treq[i]);
        // Index 0 is selected before value() is read from this copy of the requirement below.
        if (thas[i]) treq[i].set_mpl_id(0);
        any = any || nhas[i] || thas[i];
    }
    // A requirement on either side is enough to go on, even one that turns out not to be enforced;
    // such a step leaves through the handled test instead.
    if (!any) {
        dprintfx(D_FULLDEBUG,
                 "WLM(createWLMClass): No resource requirements are defined for step %s. No WLM class will be "
                 "created and no enforcement will be done. [Startd]\n",
                 sid);
        return -1;
    }

    const int instances = static_cast<int>(task->instances().size());
    bool have[RESOURCES];
    uint64_t required[RESOURCES] = {0, 0, 0, 0};
    bool enforced[RESOURCES];
    for (int i = 0; i < RESOURCES; ++i) {
        // Both the cluster, for this resource, and the machine, as a whole, must ask for
        // enforcement. A true value also proves that cl and m are not null, which is why the
        // blocks below use m without testing it again.
        enforced[i] = cl != nullptr && m != nullptr && cl->enforcesResource(kNames[i]) != 0 && m->enforceResources() != 0;
        // True when exactly one of node and task states the requirement. With both, it is unclear
        // which one counts, so the resource is left out and required stays 0.
        have[i] = nhas[i] != thas[i];
        if (nhas[i] && thas[i]) {
            if (enforced[i]) dprintfx(D_ALWAYS, kBoth[i], sid);
        } else if (nhas[i]) {
            // A node requirement already covers the whole node and is taken as it is.
            required[i] = static_cast<uint64_t>(nreq[i].value());
        } else if (thas[i]) {
            // A task requirement is per instance: 2 CPUs for a task with 3 instances on this node
            // make 6. The factors are widened before multiplying so that large memory figures do
            // not overflow an int.
            required[i] = static_cast<uint64_t>(treq[i].value()) * static_cast<uint64_t>(instances);
        } else if (enforced[i]) {
            dprintfx(D_FULLDEBUG, kNotRequested[i], sid);
        }
    }

    // Set by each block that stores a value in def. It decides whether a class is created at all,
    // so a new block has to set it too.
    bool handled = false;
    if (enforced[CPU] && have[CPU]) {
        QvResource* r = m->getResource(string(kNames[CPU]));
        // The machine's own CPU count is preferred; the configured resource is the fallback, and 0
        // means that neither is known.
        const int cpus = m->cpus() > 0 ? m->cpus() : (r != nullptr ? static_cast<int>(r->initial()) : 0);
        if (policy == QvCluster::WLMSOFT) {
            if (r == nullptr || cpus <= 0) {
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): Cannot determine CPU resources for this machine, no CPU enforcement "
                         "will be done for this step. [Startd]\n");
            } else {
                // A step requiring 2 of 8 CPUs gets 25. The division is done in double, since in
                // integers 2 / 8 would already be 0.
                double pct = static_cast<double>(required[CPU]) / cpus * 100.0;
                // Anything between 0 and 1 percent is raised to 1, because the cast below would
                // cut it to 0: 1 CPU of 200 is 0.5 percent and becomes 1. Larger values are cut as
                // well, so 3 of 16 (18.75) gives 18.
                if (pct > 0 && pct < 1) {
                    pct = 1;
                    dprintfx(D_FULLDEBUG,
                             "WLM(createWLMClass): Calculated percentage of CPU resources to be consumed is less than "
                             "1%%. Class will be created with a CPU soft maximum of 1. [Startd]\n");
                }
                const int softmax = static_cast<int>(pct);
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): required = %llu initial_cpu = %d. Setting CPU resource soft_max to %d. "
                         "[Startd]\n",
                         static_cast<unsigned long long>(required[CPU]), cpus, softmax);
                def.wlm_class.res[WLM_CPU].softmax = softmax;
                handled = true;
            }
        } else if (policy == QvCluster::WLMHARD) {
            dprintfx(D_ALWAYS, "WLM(createWLMClass): WLMHARD for CPU is not supported on Linux. [Startd]\n");
        } else if (r != nullptr) {
            const uint64_t total = shareTotal(*r, m->cpus());
            if (total > 0) {
                // Shares are scaled to 1024 for the whole machine: 2 of 8 CPUs give 256.
                // Multiplying before dividing keeps the precision, and a requirement too small for
                // one share still gets 1, while a requirement of 0 stays 0.
                uint64_t share = required[CPU] * 1024 / total;
                if (required[CPU] > 0 && share < 1) share = 1;
                dprintfx(D_FULLDEBUG, "WLM(createWLMClass): Setting CPU resource share to %llu. [Startd]\n",
                         static_cast<unsigned long long>(share));
                def.wlm_class.res[WLM_CPU].shares = static_cast<int>(share);
                handled = true;
            }
        }
    }

    // An absolute limit takes precedence over the policy: when it is set, the memory block stores
    // neither shares nor a percentage.
    const bool absolute = cl != nullptr && cl->absoluteMemoryLimit() != 0;
    if (enforced[MEM] && have[MEM]) {
        QvResource* r = m->getResource(string(kNames[MEM]));
        const long long real = m->real_memory();
        if (absolute) {
            if (r == nullptr) {
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): Cannot determine MEMORY resources for this machine, no Absolute Memory "
                         "enforcement will be done for this step. [Startd]\n");
            } else {
                const long long total = m->total_real_memory();
                long long limit = static_cast<long long>(required[MEM]);
                // The limit is first lowered to the machine's memory and then raised to at least
                // 1. In this order a machine total of 0 still ends as 1. On a machine with 16384
                // MB, a requirement of 20000 becomes 16384.
                if (limit > total) {
                    limit = total;
                    dprintfx(D_FULLDEBUG,
                             "WLM(createWLMClass): Calculated real memory resources to be consumed is greater than "
                             "Memory on the Machine. Class will be created with a Absolute real memory limit equal to "
                             "Memory on the Machine. [Startd]\n");
                }
                if (limit < 1) {
                    limit = 1;
                    dprintfx(D_FULLDEBUG,
                             "WLM(createWLMClass): Calculated real memory resources to be consumed is less than 1MB. "
                             "Class will be created with a Absolute real memory limit maximum of 1MB. [Startd]\n");
                }
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): required = %llu initial_memory = %lld. Setting Absolute MEMORY "
                         "resource Limit to %d. [Startd]\n",
                         static_cast<unsigned long long>(required[MEM]), total, static_cast<int>(limit));
                def.wlm_class.res[WLM_ABSMEM].hardmax = static_cast<int>(limit);
                handled = true;
            }
        } else if (policy == QvCluster::WLMSHARES) {
            const uint64_t total = r != nullptr ? shareTotal(*r, real) : 0;
            if (total > 0) {
                // Memory uses a scale of 65536, finer than the one for CPU: 2048 of 8192 MB give
                // 16384 shares. Unlike CPU, a requirement of 0 is raised to 1 share as well.
                uint64_t share = required[MEM] * 65536 / total;
                if (share < 1) share = 1;
                dprintfx(D_FULLDEBUG, "WLM(createWLMClass): Setting Memory resource share to %llu. [Startd]\n",
                         static_cast<unsigned long long>(share));
                def.wlm_class.res[WLM_MEM].shares = static_cast<int>(share);
                handled = true;
            }
        } else if (r == nullptr || real <= 0) {
            dprintfx(D_FULLDEBUG,
                     "WLM(createWLMClass): Cannot determine MEMORY resources for this machine, no MEMORY enforcement "
                     "will be done for this step. [Startd]\n");
        } else {
            // Memory accepts the hard policy that the CPU block rejects. Both policies compute the
            // same percentage and differ only in the field that receives it: 4096 of 16384 MB sets
            // 25 as the hard or the soft maximum.
            const bool hard = policy == QvCluster::WLMHARD;
            double pct = static_cast<double>(required[MEM]) / static_cast<double>(real) * 100.0;
            if (pct > 0 && pct < 1) {
                pct = 1;
                dprintfx(D_FULLDEBUG,
                         hard ? "WLM(createWLMClass): Calculated percentage of real memory resources to be consumed "
                                "is less than 1%%. Class will be created with a real memory hard maximum of 1. "
                                "[Startd]\n"
                              : "WLM(createWLMClass): Calculated percentage of real memory resources to be consumed "
                                "is less than 1%%. Class will be created with a real memory soft maximum of 1. "
                                "[Startd]\n");
            }
            const int value = static_cast<int>(pct);
            dprintfx(D_FULLDEBUG,
                     hard ? "WLM(createWLMClass): required = %llu initial_memory = %lld. Setting MEMORY resource "
                            "hard_max to %d. [Startd]\n"
                          : "WLM(createWLMClass): required = %llu initial_memory = %lld. Setting MEMORY resource "
                            "soft_max to %d. [Startd]\n",
                     static_cast<unsigned long long>(required[MEM]), real, value);
            (hard ? def.wlm_class.res[WLM_MEM].hardmax : def.wlm_class.res[WLM_MEM].softmax) = value;
            handled = true;
        }
    } else if (!enforced[MEM] && absolute) {
        dprintfx(D_FULLDEBUG,
                 "WLM(createWLMClass): No enforcement of ConsumableMemory is defined in Cluster but Absolute Memory "
                 "Limit is defined in Cluster. No Absolute Memory Limit enforcement will be done. [Startd]\n");
    }

    // Virtual memory ignores the policy and is always set as a hard maximum in MB.
    if (enforced[VMEM] && have[VMEM]) {
        if (m->getResource(string(kNames[VMEM])) == nullptr) {
            dprintfx(D_FULLDEBUG,
                     "WLM(createWLMClass): Cannot determine virtual memory resources for this machine, no virtual "
                     "memory enforcement will be done for this step. [Startd]\n");
        } else {
            // Swap space is divided by 1024 to match the memory figure in MB: 16384 plus 2097152 /
            // 1024 gives 18432. A swap figure that is not positive adds nothing.
            const long long vm = m->total_real_memory() + (m->swap_space() > 0 ? m->swap_space() / 1024 : 0);
            long long limit = static_cast<long long>(required[VMEM]);
            if (limit > vm) {
                limit = vm;
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): Calculated virtual memory resources to be consumed is greater than "
                         "virtual memory on the Machine.  Class will be created with a virtual memory limit equal to "
                         "the total virtual memory (%lld) on the Machine. [Startd]\n",
                         vm);
            }
            if (limit < 1) {
                limit = 1;
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): Calculated virtual memory given is less than 1MB.  Class will be "
                         "created with a virtual memory limit maximum of 1MB. [Startd]\n");
            }
            dprintfx(D_FULLDEBUG,
                     "WLM(createWLMClass): Virtual Memory Limit : required= %lld , initial=%lld, Setting virtual "
                     "memory to max value of %d [Startd]\n ",
                     static_cast<long long>(required[VMEM]), vm, static_cast<int>(limit));
            def.wlm_class.res[WLM_VMEM].hardmax = static_cast<int>(limit);
            handled = true;
        }
    }

    if (enforced[LPMEM] && have[LPMEM]) {
        if (m->getResource(string(kNames[LPMEM])) == nullptr) {
            dprintfx(D_FULLDEBUG,
                     "WLM(createWLMClass): Cannot determine large page memory resources for this machine, no large "
                     "page memory enforcement will be done for this step. [Startd]\n");
        } else {
            // The bytes in all large pages, as MB: 512 pages of 2097152 bytes give 1024. The
            // product comes before the division so that pages smaller than 1 MB are not rounded
            // away.
            const long long lpm = m->large_page_size() * m->large_page_count() / (1LL << 20);
            long long limit = static_cast<long long>(required[LPMEM]);
            if (limit > lpm) {
                limit = lpm;
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): Calculated large page memory resources to be consumed is greater than "
                         "large page memory on the Machine.  Class will be created with a large page memory limit "
                         "equal to the large page memory (%lld) on the Machine. [Startd]\n",
                         lpm);
            }
            // With no large pages on the machine, the step above lowers the limit to 0, and this
            // one raises it to 1.
            if (limit < 1) {
                limit = 1;
                dprintfx(D_FULLDEBUG,
                         "WLM(createWLMClass): Calculated large page memory given is less than 1MB.  Class will be "
                         "created with a large page memory limit maximum of 1MB. [Startd]\n");
            }
            dprintfx(D_FULLDEBUG,
                     "WLM(createWLMClass): Large Page Memory Limit : required= %lld , initial=%lld, Setting large "
                     "page memory to max value of %d [Startd]\n ",
                     static_cast<long long>(required[LPMEM]), lpm, static_cast<int>(limit));
            def.wlm_class.res[WLM_LPMEM].hardmax = static_cast<int>(limit);
            handled = true;
        }
    }

    // No class exists at this point, and the effective user is back to normal, so returning needs
    // no undoing.
    if (!handled) return init_rc;

    if (NetProcess::setEuidEgid(0, 0) != 0)
        dprintfx(D_FULLDEBUG,
                 "WLM(createWLMClass): setEuidEgid failed. Interaction with WLM will continue. [Startd]\n");
    dprintfx(D_FULLDEBUG, "WLM(createWLMClass): calling wlm_create_class. [Startd]\n");
    def.wlm_class.mem_chg_move = 1;
    int rc = wlm_create_class(&def);
    // Saved at once, because switching the user back and logging may overwrite errno before the
    // failure is reported.
    const int err = errno;
    if (NetProcess::unsetEuidEgid() != 0) dprintfx(D_FULLDEBUG, "WLM(createWLMClass): unsetEuidEgid failed. [Startd]\n");
    if (rc == 0) {
        // At the job's start its processes do not exist yet.
        if (jobstart != 0) return 0;
        // For a class created later in the job's life, the starter's processes are already running
        // and have to be assigned to it. Without a Startd this counts as a failure, although the
        // class itself has been created.
        rc = Startd::theStartd != nullptr ? Startd::theStartd->assignWLMTasks(StarterPid, 0) : -1;
        if (rc == 0) return 0;
        dprintfx(D_FULLDEBUG, "WLM(createWLMClass): assignWLMTasks failed. [Startd]\n");
    } else {
        dprintfx(D_FULLDEBUG, "WLM(createWLMClass): wlm_create_class failed, rc = %d, errno = %d. [Startd]\n", rc,
                 err);
    }
    dprintfx(D_FULLDEBUG, "WLM(createWLMClass): No Enforcement will be done for step %s. [Startd]\n", sid);
    return rc;
}

int StartdStep::changeWLMClass(int res_type, unsigned long res_val) {
    dprintfx(D_FULLDEBUG, "%s: type = %d, val = %lld\n", __PRETTY_FUNCTION__, res_type,
             static_cast<long long>(res_val));
    return -1;
}

// Classes go with the deletion helper once the starter has ended.
int StartdStep::deleteWLMClass() { return -1; }
