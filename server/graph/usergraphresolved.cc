#include "server/graph/usergraphresolved.h"

#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "support/options.h"

void usergraphresolved(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.Parse("", Options::ANY, MsgUserGraphResolved::Usage, e);
    if (e->Test()) return;
    // The finished resolves of db.resolveg are not listed yet; the
    // ordinary listing must not read them as db.resolve rows.
    RhNotAvailable(rh, e);
}
