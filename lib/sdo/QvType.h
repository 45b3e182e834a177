#pragma once
// Object type numbers of the self-describing data objects: the code an element
// carries on the wire and the sub_type() of every data object class. One list
// builds the enumeration and the name table; add new types here only (a test
// checks that numbers and names stay unique).
//
// The element kinds' own numbers (array, default, dotted decimal, float, 64-bit
// integer, null), the task instance's (57) and the WLM statistics' (104) are
// ours; the others are fixed.

#define QV_TYPE_LIST(X)                              \
    X(QV_AdapterType, 0)                             \
    X(QV_ClassType, 2)                               \
    X(QV_ClusterType, 3)                             \
    X(QV_GroupType, 5)                               \
    X(QV_MachineType, 6)                             \
    X(QV_CtlParmsType, 7)                            \
    X(QV_UserType, 9)                                \
    X(QV_ArrayType, 12)                              \
    X(QV_CancelParmsType, 15)                        \
    X(QV_ContextType, 17)                            \
    X(QV_CredentialType, 18)                         \
    X(QV_DefaultType, 19)                            \
    X(QV_DottedDecimalType, 20)                      \
    X(QV_DispatchUsageType, 21)                      \
    X(QV_RusageType, 22)                             \
    X(QV_StatusType, 23)                             \
    X(QV_FloatType, 24)                              \
    X(QV_StepVarsType, 25)                           \
    X(QV_StepListType, 26)                           \
    X(QV_HoldParmsType, 28)                          \
    X(QV_IntegerType, 29)                            \
    X(QV_JobType, 30)                                \
    X(QV_Int64Type, 31)                              \
    X(QV_NodeMachineUsageType, 32)                   \
    X(QV_MachineUsageType, 33)                       \
    X(QV_CpuUsageType, 34)                           \
    X(QV_LimitType, 35)                              \
    X(QV_NodeType, 36)                               \
    X(QV_NullType, 37)                               \
    X(QV_ClusterInfoType, 38)                        \
    X(QV_RegionType, 39)                             \
    X(QV_PrioParmsType, 42)                          \
    X(QV_QueryParmsType, 43)                         \
    X(QV_RunclassType, 46)                           \
    X(QV_RunpolicyType, 47)                          \
    X(QV_StepType, 50)                               \
    X(QV_StringType, 55)                             \
    X(QV_TaskType, 56)                               \
    X(QV_TaskInstanceType, 57)                       \
    X(QV_SwitchAdapterType, 67)                      \
    X(QV_StripedAdapterType, 70)                     \
    X(QV_RkClusterAttributeType, 76)                 \
    X(QV_CkptParmsType, 83)                          \
    X(QV_CkptUpdateType, 84)                         \
    X(QV_ModifyParmsType, 86)                        \
    X(QV_AggregateAdapterType, 95)                   \
    X(QV_ReservationType, 100)                       \
    X(QV_MakeReservationParmsType, 101)              \
    X(QV_WlmStatType, 104)                           \
    X(QV_ReturnDataType, 109)                        \
    X(QV_RemoteCmdParmsType, 110)                    \
    X(QV_ModifyReturnDataType, 111)                  \
    X(QV_SubmitReturnDataType, 112)                  \
    X(QV_QMclusterReturnDataType, 115)               \
    X(QV_MClusterType, 117)                          \
    X(QV_MoveJobParmsType, 118)                      \
    X(QV_CpuManagerType, 123)                        \
    X(QV_McmType, 125)                               \
    X(QV_JobStartOrderType, 149)                     \
    X(QV_HierJobCmdType, 150)                        \
    X(QV_HierMasterPortType, 151)                    \
    X(QV_PCoreManagerType, 153)                      \
    X(QV_QvPCoreType, 154)                           \
    X(QV_MachineGroupType, 176)                      \
    X(QV_MachineGroupInstanceType, 177)              \
    X(QV_RmRegistrationParmsType, 184)               \
    X(QV_SchedulerRegistrationType, 186)             \
    X(QV_ResourceManagerAddJobEventType, 187)        \
    X(QV_ResourceManagerDeleteJobEventType, 188)     \
    X(QV_ResourceManagerJobStateChangeEventType, 189) \
    X(QV_ResourceManagerMachineConfigEventType, 190) \
    X(QV_ResourceManagerMachineUpdateEventType, 191) \
    X(QV_ResourceManagerMachineDownEventType, 192)   \
    X(QV_ResourceManagerUpEventType, 193)            \
    X(QV_ResourceManagerDownEventType, 194)          \
    X(QV_ResourceManagerJobMgrUpEventType, 195)      \
    X(QV_ResourceManagerJobMgrDownEventType, 196)    \
    X(QV_ResourceManagerAllJobsEventType, 197)       \
    X(QV_ResourceManagerAllMachinesEventType, 198)   \
    X(QV_NetworkUsageType, 201)                      \
    X(QV_RmStartJobStepParmsType, 202)               \
    X(QV_ResourceManagerUpdateStepEventType, 203)    \
    X(QV_ResourceManagerJobIdChangeEventType, 204)   \
    X(QV_JobKeySetType, 205)                         \
    X(QV_ResourceManagerUpdateAdapterEventType, 206) \
    X(QV_RmStartJobMigrationParmsType, 207)          \
    X(QV_JobSummaryType, 212)                        \
    X(QV_EnergyTagType, 214)                         \
    X(QV_MigrateParmsType, 215)                      \
    X(QV_MigrateUpdateType, 216)                     \
    X(QV_ConfigStatsType, 218)                       \
    X(QV_ZelmarCkptParmsType, 219)                   \
    X(QV_CoEfficientsType, 220)                      \
    X(QV_ConfigStringContainerType, 221)

enum QV_Type : int {
#define QV_TYPE_ENUM(name, value) name = value,
    QV_TYPE_LIST(QV_TYPE_ENUM)
#undef QV_TYPE_ENUM
    // Past every type number; also "no type" where a type is optional.
    QV_MaxType = 222,
};

struct QvTypeName {
    QV_Type value;
    const char* name;
};

// Every named type, in the order of the list.
inline constexpr QvTypeName qv_type_names[] = {
#define QV_TYPE_ROW(name, value) {name, #name},
    QV_TYPE_LIST(QV_TYPE_ROW)
#undef QV_TYPE_ROW
};

// The name of a type for messages; "UNKNOWN_TYPE" for a number with no name.
const char* type_to_string(QV_Type type);
