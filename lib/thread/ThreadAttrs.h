#pragma once
// Attributes a thread is started with. Every framework thread is detached.
struct ThreadAttrs {
    int flags = 0;
};
