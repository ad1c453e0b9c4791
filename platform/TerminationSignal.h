// SIGTERM as a descriptor a run loop watches, instead of a handler that may
// run on any thread. Made first thing in main: every thread started later
// inherits the block, so the signal waits for the loop however early it comes.
#pragma once

#include "platform/UniqueFd.h"

class TerminationSignal {
public:
    // Blocks SIGTERM in the calling thread.
    TerminationSignal();
    TerminationSignal(const TerminationSignal&) = delete;
    TerminationSignal& operator=(const TerminationSignal&) = delete;

    // Readable once a SIGTERM came; -1 when none could be made.
    int Fd() const { return fd.Get(); }
    // Takes every SIGTERM that came; true when there was one.
    bool Take() const;

private:
    UniqueFd fd;
};
