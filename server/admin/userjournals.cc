// "journals": the checkpoint history (checkpoints, rotations, dumps,
// replays), oldest first, as tagged rows. Reads only the local history.
#include "dm/upgrade/dmckphist.h"
#include "schema/dmrrows.h"
#include "server/admin/msgdiag.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtagged.h"
#include "server/frame/serversettings.h"
#include "support/options.h"

void userJournals(Rh *rh, Error *e) {
    rh->LoadLanguage();
    static const RhLong forms[] = {{"--filter", 'F', RhLong::Letter, true},
                                   {"--max", 'm', RhLong::Letter, true},
                                   {"--tags", 'T', RhLong::Letter, true}};
    RhArgs a(rh);
    if (!a.Parse(forms, "F:m#T:", Options::NONE, MsgDiag::JournalsUsage, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    // 0, the value without -m, means no limit, and so does a negative number.
    const int max = a.opts['m'] ? a.opts['m']->Atoi() : 0;
    RhTagged out(rh);
    if (const StrPtr *filter = a.opts['F']) {
        out.SetFilter(*filter, e);
        if (e->Test()) return;
    }
    if (const StrPtr *tags = a.opts['T']) {
        StrBuf fields(*tags);
        if (out.SetFields(fields)) {
            e->Set(MsgRhSpec::EmptyFields);
            return;
        }
    }
    const StrPtr *root = nullptr;
    // The absolute root is preferred, with the root as configured when that is empty. Without
    // settings the reader gets null.
    if (rh->settings) root = rh->settings->AbsRoot().Length() ? &rh->settings->AbsRoot() : &rh->settings->Root();
    CkpHistReader history(root);
    history.Open(e);
    if (e->Test()) return;
    DmrCkpHist row;
    while (!rh->IsTerminated()) {
        // Counts rows emitted, not records read.
        if (max > 0 && out.RowsEmitted() >= max) break;
        // A fresh row for each record, so no field keeps its value from the record before.
        row = DmrCkpHist();
        // False means either the end of the history or an error. The test of e after Close tells
        // them apart, so the history is closed in both cases.
        if (!history.Next(row, e)) break;
        CkpHistFormat(row, out);
        out.Emit("client-FstatInfo");
    }
    history.Close();
    if (e->Test()) return;
    rh->Release(e);
}
