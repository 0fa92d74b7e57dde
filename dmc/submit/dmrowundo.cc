/*
 * Applies the recorded inverse writes from the newest to the oldest, stopping at the first
 * failure, and counts writes for the injected test failure.
 */
#include "dmc/submit/dmrowundo.h"

#include "dm/msgdm16.h"

bool DmRowUndo::Fault(Error *e) {
    if (e->Test()) return true;
    if (failAt && ++calls == failAt) {
        e->Set(E_FATAL, "write failed (injected)");
        return true;
    }
    return false;
}

void DmRowUndo::Undo(Error *e) {
    Error ue;
    while (!steps.empty() && !ue.Test()) {
        steps.back()(&ue);
        steps.pop_back();
    }
    if (!ue.Test()) return;
    // A failed inverse stays in steps, so Writes() then stays above zero.
    StrBuf text;
    ue.Fmt(text, 0);
    e->Set(MsgDm16::Internal) << text;
}
