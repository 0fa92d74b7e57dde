// A checkpoint or rotation run in-process on a root over the fault
// doubles that keep only what was synced (data and names alike), and then,
// when asked, the power cut: what no sync made durable is gone, and the
// root's shared sync state goes as with a reboot.
#pragma once

#include <functional>
#include <string>

#include "tests/db/btfault_helper.h"

struct RotationKind {
    const char *what;
    const char *mode;               // "c" or "j"; "s": a start's mend of a rotation cut short
    bool gz;                        // -z
    bool admin;                     // as admin checkpoint runs it in a serving q9d:
                                    // absolute paths, connections' journals open
    bool coordinated;               // a replica's, ordered by its master: no counter bump
    const char *prefix = nullptr;   // the rotation's own prefix argument
};

struct RotationRun {
    int status = -1;
    std::string error;   // the engine's message, as plain text
    int writes = 0;      // writes of the journal double's files
};

// Runs the kind in dir (whose live journal is "journal"); arm, when given,
// sets the doubles up before the run (a cut, a failing write).
RotationRun RunRotation(const std::string &dir, const RotationKind &kind,
                        const std::function<void(JournalFaults &, PowerClock &)> &arm = nullptr, bool powerCut = true);
