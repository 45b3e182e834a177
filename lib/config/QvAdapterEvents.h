#pragma once
// The adapter layer tells the daemon of failed and recovered switch
// adapters (QvNetProcess::adapterFailure, adapterRecovery) on a thread of
// its own, in the order the layer saw them: the layer's callers hold the
// machine's managed-resource lock or an adapter's lock, which the daemon's
// handling must never run under. Each queued call holds a reference on its
// adapter until it has run.
class QvSwitchAdapter;

class QvAdapterEvents {
public:
    static void failure(QvSwitchAdapter* a);
    static void recovery(QvSwitchAdapter* a);
    // Waits until every call queued so far has run.
    static void flush();
    // Runs what is queued and ends the thread (a later call starts it again).
    static void stop();
};
