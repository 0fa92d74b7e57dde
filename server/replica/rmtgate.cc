// The remote-call gate: whether the calling server may use this one at
// all. A caller without a service user names "remote" (or no one); at
// security 4 and above that is refused outright, below it the command gate
// takes it as a server connection without a user of its own.
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgforward.h"
#include "server/replica/msgrmt.h"
#include "server/replica/rmtservice.h"

bool Rh::CheckRemoteCaller(const StrPtr *user, Error *e) {
    const bool anonymous = !user || *user == "remote";
    if (settings->Security() >= 4 && anonymous) {
        e->Set(MsgForward::ServiceUserRequired);
        return false;
    }
    CheckAccess(anonymous ? GATE_AUTH : GATE_NO_CLIENT, 0, e);
    return e->GetSeverity() < E_FAILED;
}

bool RmtRoleCheck(Rh *rh, uint64_t service, Error *e) {
    if (!rh->settings->Number(SN_ROLECHECKS) || rh->settings->HasService(service)) return true;
    e->Set(MsgRmt::NoService);
    return false;
}
