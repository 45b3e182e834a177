#pragma once
// The daemon kinds of the route word: the source kind sits in bits 28-31,
// the destination kind in bits 24-27.
enum QV_RouteDaemon : unsigned {
    QV_XactIgnore = 0,
    QV_XactCommand = 1,
    QV_XactSchedd = 2,
    QV_XactCM = 3,
    QV_XactStartd = 4,
    QV_XactStarter = 5,
    QV_XactQueue = 6,
    QV_XactHistory = 7,
    QV_XactAPI = 8,
    QV_XactMaster = 9,
    QV_XactBuf = 10,
    QV_XactRegMgr = 11,
    QV_XactResd = 12,
    QV_XactConfigurator = 13,
};
