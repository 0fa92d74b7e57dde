/*
 * Sends progress messages and fetches translated message formats. A handler keeps one localizer
 * for the client's language; the formats it finds are attached to an error as arguments before the
 * error is sent. A failed read is logged and then cleared, so the message still goes out
 * untranslated.
 */
#include "server/frame/rhprogress.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "rpc/rpc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"

ServerProgressReport::ServerProgressReport(int t, Rpc *c) : connection(c), handle("progress"), type(t) {}

void ServerProgressReport::DoReport(int kind) {
    // Without a connection each report is silently dropped.
    if (!connection) return;
    int ch = Changed();
    if (ch & (CH_DESCRIPTION | CH_UNITS)) {
        connection->SetVar("desc", GetDescription());
        connection->SetVar("units", StrNum(GetUnits()));
    }
    if (ch & CH_TOTAL) connection->SetVar("total", StrNum(GetTotal()));
    if (ch & CH_POSITION) connection->SetVar("update", StrNum(GetPosition()));
    if (kind == 1 || kind == 2) connection->SetVar("done", StrNum(kind == 2 ? 1 : 0));
    connection->SetVar("type", StrNum(type));
    connection->SetVar("handle", handle);
    connection->Invoke("client-Progress");
    if (flush) connection->FlushTransport();
}

bool MessageLocalizer::Lookup(int c, StrBuf &out, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_MESSAGE, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    DmrMessage row;
    row.MSlang.Set(language);
    row.MSid = c;
    int found = t->Get(&row, e);
    // False with e unset means no row, false with e set a failed read; callers tell the two apart
    // by e.
    if (e->Test() || found != 1) return false;
    code = c;
    format.Set(row.MSmsg);
    out.Set(format);
    return true;
}

void LocalizeErrorVars(MessageLocalizer *localizer, Error &e, Error *out) {
    if (!localizer) return;
    for (int i = 0; i < e.GetErrorCount(); ++i) {
        StrBuf name("lfmt");
        name << i;
        // A format already attached is kept, so a second pass over the same error looks nothing up
        // again.
        if (e.FindArg(name)) continue;
        StrBuf text;
        if (localizer->Lookup((int)e.GetId(i)->code, text, out)) e.AddNamedArg(i, name, text);
        // Formats added before the failure stay in e.
        if (out->Test()) return;
    }
}

void RhLoadLanguage(Rh *rh) {
    StrPtr *lang = rh->GetVar("language");
    if (!lang || lang->IsEmpty() || !rh->dm) {
        delete rh->localizer;
        rh->localizer = nullptr;
        return;
    }
    // The same language keeps its localizer, and Renew lets this command log one failure of its
    // own.
    if (rh->localizer && rh->localizer->Language() == *lang) {
        rh->localizer->Renew();
        return;
    }
    delete rh->localizer;
    rh->localizer = new MessageLocalizer(rh->dm->Env(), *lang);
}

void RhLocalizeError(Rh *rh, Error *e) {
    if (!rh->localizer || !e->GetErrorCount()) return;
    // Catches a failed read separately, so it never mixes with the error being reported.
    Error lock;
    LocalizeErrorVars(rh->localizer, *e, &lock);
    RhLogLocalizerFailure(rh, &lock);
}

bool RhLocalizedFormat(Rh *rh, const ErrorId &id, StrBuf &out, Error *e) {
    if (!rh->localizer) return false;
    return rh->localizer->Lookup((int)id.code, out, e) && !e->Test();
}

void RhLogLocalizerFailure(Rh *rh, Error *e) {
    if (!e->Test() || !rh->localizer) return;
    if (rh->localizer->FirstFailure()) rh->LogError(e);
    e->Clear();
}
