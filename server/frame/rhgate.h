// The command gate's companion: the proof comparison the gate and "crypto"
// share. The gate itself is Rh::CheckAccess (server/frame/rhgate.cc), the
// client's answer to its challenge the "crypto" handler
// (server/frame/rhgatecrypto.cc); the connection keep-alive it installs is
// RhKeepAlive (server/frame/rhmonitor.h).
//
// How a command uses the gate, after its options and Rh::CheckService:
//     if (!rh->CheckPerm(PB_LIST, 1, e)) return;    // list right, re-check gate
// or, with a client workspace:
//     rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
//     if (e->Test()) return;
// A failure is already in e; the error handler reports it and releases.
#pragma once

#include "support/strbuf.h"

// Equal texts, compared without stopping at the first difference; an
// empty expected text never matches.
bool RhSameProof(const StrPtr &expected, const StrPtr &given);
