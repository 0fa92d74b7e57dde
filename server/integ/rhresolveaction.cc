// The dialogue of the resolve kinds other than content. Their steps are
// not built yet: the kind is announced and left pending, and the row's
// other kinds still run.
#include "dm/dmcaller.h"
#include "dmc/integ/dmresolve.h"
#include "schema/vocabactions.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/integ/msguserresolve.h"
#include "server/integ/userresolve.h"

void RhResolveAction(Rh *rh, DmpResolve &row, int, DmResolveData &, const ResolveOptions &o, int kind, Error *e) {
    StrBuf local;
    if (!RhClientToLocal(rh, row.resolve.RStfile, local, e)) return;
    if (o.preview && !o.previewNoncontent) return;
    Error m;
    m.Set(MsgUserResolve::ActionPending) << local << FmtResolveType(kind);
    rh->ReportError(&m);
}
