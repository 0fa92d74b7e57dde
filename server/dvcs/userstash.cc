// stash: the work that switch and fetch -t put aside in the workspace's
// stash rows, listed, or its first relocated change integrated back into a
// new pending change. A command left out of the help: any other use
// answers as an unknown command does.
#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/integ/userintegrate.h"
#include "server/submit/usersubmitmsg.h"
#include "support/options.h"

namespace {

const char *StashType(int type) { return type == 0 ? "switch" : type == 1 ? "tangent" : "invalid"; }

void ListStashes(Rh *rh, Error *e) {
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    // Only the command's own workspace is listed: no more than list access.
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    DbArray rows(*GetSchemas().stash);
    rh->dm->ListStashes(rh->caller->ClientName(), 2, rows, e);
    if (e->Test()) return;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrStash &s = *(const DmrStash *)rows.Get(i);
        rh->SetVar("client", s.SSclient);
        rh->SetVar("id", s.SSid);
        rh->SetVar("type", StashType(s.SStype));
        rh->SetVar("seq", s.SSseq);
        rh->SetVar("change", s.SSchange);
        rh->Invoke("client-FstatInfo");
    }
    rh->Release(e);
}

}   // namespace

void userStashRestore(Rh *rh, Error *e) {
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    DbArray rows(*GetSchemas().stash);
    rh->dm->ListStashes(rh->caller->ClientName(), 1, rows, e);
    if (e->Test()) return;
    if (!rows.Count()) return rh->Release(e);
    const DmrStash first = *(const DmrStash *)rows.Get(0);
    RhInteg integ;
    RhInteg::ChangeRecord record;
    record.pathPrefix.Set(first.SSid);
    record.change = first.SSchange;
    const int change = integ.IntegrateChange(rh, record, e);
    // A failed restore keeps the row, so that it can be tried again.
    if (e->Test() || change < 0) return;
    StrBuf title;
    title << "change " << change;
    Error done;
    done.Set(MsgUserSubmit::UseSubmitC) << change << title;
    rh->ReportError(&done);
    rh->dm->DelStash(first, e);
    if (!e->Test()) rh->Release(e);
}

void userStash(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("lu", Options::NONE, MsgServer::UnknownCommand, e);
    // An argument: "Unexpected arguments." and then the unknown-command text.
    if (e->Test()) return;
    if (argList.opts['l']) return ListStashes(rh, e);
    if (argList.opts['u']) return userStashRestore(rh, e);
    e->Set(MsgServer::UnknownCommand);
}
