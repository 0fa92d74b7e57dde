/*
 * Reads, writes and deletes single remote rows by name, through shared keyed-row helpers that work
 * on TBL_REMOTE.
 */
#include "dm/dmremotes.h"

#include "dm/dm.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/msgdmident.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

int Dm::GetRemote(const StrPtr &name, DmrRemote &row, int mode, Error *e) {
    if (e->Test()) return 0;
    row.RMid.Set(name);
    if (DmKeyedGet(Env(), TBL_REMOTE, row, e)) return 1;
    // Only modes 1 and 2 turn a missing row into an error; otherwise 0 with e clear means not
    // found.
    if (!e->Test() && (mode == 1 || mode == 2)) e->Set(MsgDmIdent::NoSuchRemote) << name;
    return 0;
}

// The dates take no part: a new access time alone is not written.
int Dm::PutRemote(const DmrRemote &row, Error *e) {
    return DmKeyedPutChanged(Env(), TBL_REMOTE, row, DmrRemote::Differs, e);
}

void Dm::DelRemote(const DmrRemote &row, Error *e) { DmKeyedDelete(Env(), TBL_REMOTE, row, e); }
