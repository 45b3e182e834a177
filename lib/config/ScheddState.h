#pragma once
// The states of a schedd, as the schedd reports itself and as the resource
// manager keeps them on the schedd's machine.
enum ScheddState : int {
    scheddRunning = 0,
    scheddDrained = 1,
    scheddDraining = 2,
    scheddFlushed = 3,
    scheddFlushing = 4,
    scheddShudownWhenDrained = 5,
    scheddShudownWhenFlushed = 6,
    scheddDown = 7,
};
