#pragma once
// How the peer of a stream was authenticated.
enum SecurityMethod {
    SEC_NOT_SET = 0,
    SEC_QUARV = 1,
    SEC_DCE = 2,
    SEC_VKSEC = 3,
    SEC_SSL = 4,
};
