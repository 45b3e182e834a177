#pragma once
// A counted byte buffer. When it holds bytes they come from malloc and belong
// to the datum; routing it with XDR_FREE gives them back.
struct datum {
    char* dptr = nullptr;
    int dsize = 0;
};
