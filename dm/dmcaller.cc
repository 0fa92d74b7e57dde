#include "dm/dmcaller.h"

#include <cctype>
#include <cstring>

#include "dm/dm.h"
#include "dm/msgcaller.h"
#include "dm/msgfileargs.h"
#include "dm/remote/dmremoteserver.h"
#include "net/nettransport.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/strops.h"
#include "support/timer.h"
#include "support/tunables.h"

DmCaller::DmCaller() = default;
DmCaller::~DmCaller() = default;

bool DmCaller::SetClient(const DmrDomain &row, const StrPtr &os, Error *e) {
    std::unique_ptr<PathSys> p = PathSys::Create(os, e);
    if (!p) return false;
    client = row;
    MakeDepotPath(clientPrefix, client.DOname);
    root.Set(client.DOmount);
    pathSyntax = std::move(p);
    return true;
}

bool DmCaller::LocalToClientPath(const StrPtr &arg, StrBuf &out, Error *e) {
    if (IsDepotSyntax(arg)) {
        out.Set(arg);
        return true;
    }
    if (!pathSyntax) {
        e->Set(MsgFileArgs::MustCreateClient) << arg << client.DOname;
        return false;
    }
    pathSyntax->SetLocal(cwd, arg);
    StrBuf rel;
    if (!pathSyntax->GetCanon(root, rel)) {
        e->Set(MsgFileArgs::NotUnderRoot) << *pathSyntax << root;
        return false;
    }
    out.Set(clientPrefix);
    if (!rel.IsEmpty()) out << "/" << rel;
    return true;
}

const StrPtr *DmCaller::ClientToLocal(const StrPtr &clientPath, Error *e) {
    if (!pathSyntax) {
        e->Set(MsgFileArgs::NoClientToLocal) << clientPath;
        return nullptr;
    }
    const int n = clientPrefix.Length();
    if (clientPath.Length() < n || StrPtr::SCompareN(clientPrefix, clientPath) ||
        (clientPath.Length() > n && clientPath[n] != '/')) {
        e->Set(MsgFileArgs::NotUnderClient) << clientPath << clientPrefix;
        return nullptr;
    }
    if (clientPath.Length() > n + 1)
        pathSyntax->SetCanon(root, StrRef(clientPath.Text() + n + 1, clientPath.Length() - n - 1));
    else pathSyntax->Set(root);
    pathSyntax->Normalise();
    // Whatever a stored row holds ("..", or a separator of the client's
    // own syntax), a file of the workspace is sent to a path below its root.
    StrBuf rel;
    if (clientPath.Length() > n + 1 && (!pathSyntax->GetCanon(root, rel) || rel.IsEmpty())) {
        e->Set(MsgFileArgs::NotUnderRoot) << *pathSyntax << root;
        return nullptr;
    }
    return pathSyntax.get();
}

const StrPtr *DmCaller::OpenStreamSpec(const StrPtr *stream) const {
    if (stream && StrPtr::SCompare(*stream, client.DOstream)) return nullptr;
    return (client.DOoptions & CLIENT_STREAM_SPEC_OPEN) ? &client.DOname : nullptr;
}

bool DmCaller::StreamAtChange() const {
    return IsDepotSyntax(client.DOstream) &&
           memchr(client.DOstream.Text(), '@', (size_t)client.DOstream.Length()) != nullptr;
}

bool DmCaller::InGroup(const StrPtr &group) const {
    if (!groups) return false;
    for (int i = 0; i < groups->Count(); i++)
        if (!StrPtr::SCompare(((const DmrGroup *)groups->Get(i))->GRgroup, group)) return true;
    return false;
}

// --- Identity set-up --------------------------------------------------------

namespace {

constexpr int NameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;   // 13
constexpr int AddressOpts = NameOpts | VN_ALLOW_DASH_NUMERIC;                          // 77
constexpr int TimeoutOpts = AddressOpts | VN_ALLOW_EMPTY;                              // 79
constexpr int NoGroupTimeout = 43200;

// The secret scrambled under the user name; empty when it cannot be.
void Scrambled(const StrPtr &secret, const StrPtr &userName, const unsigned char *table, StrBuf &out) {
    Mangle m;
    if (table) m.SetScrambleTable(table);
    Error ignored;
    out.Clear();
    m.DoIt(secret, userName, out, 0, StrOps::IsHex32(secret), &ignored);
    if (ignored.Test()) out.Clear();
}

// A stored ticket secret back in clear (32 hex digits); empty when it is
// not one.
void Unscrambled(const StrPtr &stored, const StrPtr &userName, const unsigned char *table, StrBuf &out) {
    Mangle m;
    if (table) m.SetScrambleTable(table);
    Error ignored;
    out.Clear();
    m.DoIt(stored, userName, out, 1, true, &ignored);
    if (ignored.Test()) out.Clear();
}

void Md5Hex(const StrPtr &a, const StrPtr &b, StrBuf &out) {
    MD5 md5;
    md5.Update(a);
    md5.Update(b);
    out.Clear();
    md5.Final(out);
}

void NewOrEmpty(std::unique_ptr<DbArray> &a, const DbRecord &layout) {
    if (a) a->Clear();
    else a = std::make_unique<DbArray>(layout);
}

}   // namespace

DmCaller::DmCaller(DbKeepAlive *monitorRow, NetTransport *connection) : monitor(monitorRow), transport(connection) {}

void DmCaller::Setup(Dm *dm, int validate, const DmCallerSettings &settings, const StrPtr &userName,
                     const StrPtr &clientAddress, const StrPtr &clientName, const StrPtr &app, const StrPtr &func,
                     const unsigned char *table, int triggers, int proxiedConnection, int passwordsRequired, Error *e) {
    user.USuser.Set(userName);
    DmvValidateName(user.USuser, NameOpts, e);
    if (e->Test()) {
        e->Set(MsgCaller::BadUserOrClient);
        return;
    }
    user.UStype = 0;
    user.USauth = settings.authDefaultMethod;

    address.Set(clientAddress);
    DmvValidateName(address, AddressOpts, e);
    if (e->Test()) return;

    challenge.Clear();
    passwordProof.Clear();
    ticketProof2.Clear();
    ticketProof3.Clear();
    ticketProof4.Clear();
    authServerAddress.Clear();
    ticketTimeLeft = 0;
    passwordTimeLeft = 0;
    const DbSchemas &s = GetSchemas();
    NewOrEmpty(groups, *s.group);
    NewOrEmpty(protections, *s.protect);
    NewOrEmpty(graphPerms, *s.graphPerm);

    if (proxiedConnection && Tunables::Get(TN_DM_PROXY_PROTECTS)) {
        protectHost.Set("proxy-");
        protectHost.Append(address);
    } else {
        protectHost.Set(address);
    }
    DmrTicket::Init(ticket, user.USuser, address);

    if (!settings.authServer.IsEmpty()) {
        SetupFromAuthServer(dm, validate, settings, clientName, app, func, e);
        return;
    }

    dm->GroupsOfUser(user.USuser, 0, *groups, e);
    if (e->Test()) return;
    dm->ApplicableProtections(*protections, protectHost, user.USuser, groups.get(), nullptr, nullptr, 0, e);
    if (e->Test()) return;
    dm->ApplicableGraphPerms(*graphPerms, user.USuser, groups.get(), e);
    if (e->Test()) return;
    dm->GetTicket(user.USuser, address, ticket, 1, e);
    if (e->Test()) return;

    if (validate) {
        dm->CheckCommandUser(user, clientName, protections.get(), func == "user-user", passwordsRequired,
                             settings.authDefaultMethod, e);
        if (e->Test()) return;
        CheckServiceUserCommand(func, e);
        if (e->Test()) return;
    }

    bool external = triggers != 0 || (validate && IsLdapUser());
    if ((triggers & (TRIG_AUTH_CHECK | TRIG_SERVICE_CHECK)) && !(triggers & TRIG_AUTH_CHECK_SSO))
        external =
            ((triggers & TRIG_AUTH_CHECK) && user.UStype == 0) || ((triggers & TRIG_SERVICE_CHECK) && user.UStype == 1);

    const bool hasPassword = !user.USpassword.IsEmpty();
    const int64_t now = DateTime::Now();
    if ((external && validate) || hasPassword) {
        challenge.Set(address);
        challenge.Append(".");
        challenge.Append(StrNum(now));
        StrBuf k;
        if (!external) {
            Scrambled(user.USpassword, user.USuser, table, k);
            if (!k.IsEmpty()) Md5Hex(challenge, k, passwordProof);
        }
        // The forms ticket issue hands out: MD5 of the user's ticket
        // secret (all hosts), with the address (locked to it), and MD5 of
        // the host row's secret with the address.
        if (!user.USticket.IsEmpty()) {
            Unscrambled(user.USticket, user.USuser, table, k);
            if (!k.IsEmpty()) {
                StrBuf inner;
                Md5Hex(k, address, inner);
                Md5Hex(challenge, inner, ticketProof3);
                MD5 md5;
                md5.Update(k);
                inner.Clear();
                md5.Final(inner);
                Md5Hex(challenge, inner, ticketProof2);
            }
            if (!ticket.UTticket.IsEmpty()) {
                StrBuf k4, inner;
                Unscrambled(ticket.UTticket, user.USuser, table, k4);
                if (!k4.IsEmpty()) {
                    Md5Hex(k4, address, inner);
                    Md5Hex(challenge, inner, ticketProof4);
                }
            }
            if (user.USenddate) ticketTimeLeft = (int64_t)user.USenddate - now;
        }
    }

    if (func == "user-login") {
        dm->GetUser(user.USuser, user, e);
        if (e->Test()) return;
    }

    if (hasPassword) {
        if (user.USpassexpire && !external) {
            passwordTimeLeft = -1;
        } else {
            int passTimeout = 0;
            for (int i = 0; i < groups->Count(); i++) {
                int t = ((const DmrGroup *)groups->Get(i))->GRpasstimeout;
                if (passTimeout == -1) break;
                if (t == -1) passTimeout = -1;
                else if (t > passTimeout) passTimeout = t;
            }
            if (passTimeout > 0 && !external) {
                passwordTimeLeft = (int64_t)passTimeout + user.USpassdate - now;
                // Exactly at the end counts as expired, not as no expiry.
                if (passwordTimeLeft == 0) passwordTimeLeft = -1;
            }
        }
    }
}

void DmCaller::CheckServiceUserCommand(const StrPtr &func, Error *e) {
    if (e->Test() || user.UStype != 1) return;
    static const char *const allowed[] = {
        "user-login",    "user-logout",    "user-user",    "user-passwd",  "user-export",  "user-dbschema",
        "user-logparse", "user-logschema", "user-logstat", "user-logtail", "user-servers",
    };
    if (func.StartsWith("rmt-", 4)) return;
    for (const char *name : allowed)
        if (func == name) return;
    e->Set(MsgCaller::ServiceUserCommand);
}

void DmCaller::ResetAccess(bool newArrays) {
    user = DmrUser();
    if (!newArrays) return;
    const DbSchemas &s = GetSchemas();
    NewOrEmpty(groups, *s.group);
    NewOrEmpty(protections, *s.protect);
    NewOrEmpty(graphPerms, *s.graphPerm);
}

void DmCaller::SetupFromAuthServer(Dm *dm, int validate, const DmCallerSettings &settings, const StrPtr &clientName,
                                   const StrPtr &app, const StrPtr &func, Error *e) {
    if (!settings.remote) {
        e->Set(MsgCaller::AuthServerUnavailable);
        return;
    }
    const DbSchemas &s = GetSchemas();
    DbArray given(*s.protect);
    DmRemoteServer::AuthAnswer a;
    a.groups = groups.get();
    a.protects = &given;
    {
        DmRemoteServer server(StrRef("authServer"), settings.authServer, settings.unicode, *settings.remote, dm);
        server.Auth(user.USuser, address, clientName, app, validate, a, e);
    }
    if (e->Test()) return;
    challenge.Set(a.challenge);
    passwordProof.Set(a.passwordProof);
    ticketProof2.Set(a.ticket1);
    ticketProof3.Set(a.ticket2);
    ticketProof4.Set(a.ticket3);
    ticketTimeLeft = a.ticketTimeLeft;
    authServerAddress.Set(a.serverAddress);
    user.USstrength = a.strength;
    user.USjobview.Set(a.jobView);
    if (!a.userType.IsEmpty()) {
        DmvParseUserType(user.UStype, a.userType, e);
        if (e->Test()) return;
        CheckServiceUserCommand(func, e);
        if (e->Test()) return;
    }
    DbRecord order;
    order.SetOrder(*s.group, "GRgroup,GRuser");
    groups->Sort(order);
    if (a.hasAuthMethod) user.USauth = a.authMethod;
    // Without a ticket row the row stays unkeyed.
    ticket = a.ticket;
    // The server's rows are the user's protections as they are.
    dm->ApplicableProtections(*protections, protectHost, user.USuser, groups.get(), &given, nullptr, 0, e);
    if (e->Test()) return;
    dm->ApplicableGraphPerms(*graphPerms, user.USuser, groups.get(), e);
}

void DmCaller::TakeUserType(const DmrUser &row) {
    user.UStype = row.UStype;
    user.USauth = row.USauth;
}

void DmCaller::BindProofsToAddress(const StrPtr &addr) {
    for (StrBuf *p : {&passwordProof, &ticketProof3, &ticketProof2, &ticketProof4}) {
        StrBuf bound;
        Md5Hex(*p, addr, bound);
        p->Set(bound);
    }
}

void DmCaller::ApplyGroupLimits(int requestResults, int requestScanRows, int requestLockTime, int requestOpenFiles) {
    int merged[5] = {0, 0, 0, 0, 0};
    const int n = groups ? groups->Count() : 0;
    for (int i = 0; i < n; i++) {
        const DmrGroup &g = *(const DmrGroup *)groups->Get(i);
        const int values[5] = {g.GRmaxr, g.GRmaxs, g.GRmaxl, g.GRmaxf, g.GRtimeout};
        for (int k = 0; k < 5; k++) {
            if (merged[k] == -1) continue;
            if (values[k] == -1) merged[k] = -1;
            else if (values[k] > merged[k]) merged[k] = values[k];
        }
    }
    timeout = !n ? NoGroupTimeout : merged[4] == -1 ? 0 : merged[4];

    const int requests[4] = {requestResults, requestScanRows, requestLockTime, requestOpenFiles};
    int *limits[4] = {&maxResults, &maxScanRows, &maxLockTime, &maxOpenFiles};
    const int mode = Tunables::Get(TN_SERVER_COMMANDLIMITS);
    for (int k = 0; k < 4; k++) {
        int v = merged[k] == -1 ? 0 : merged[k];
        const int r = requests[k];
        if (mode == 0 && r != 0) v = r;
        else if (mode == 1 && r != 0 && v != 0 && r < v) v = r;
        *limits[k] = v;
    }
}

int DmCaller::UserTimeout(Dm *dm, const StrPtr &userName, Error *e) {
    StrBuf name(userName);
    DmvValidateName(name, TimeoutOpts, e);
    if (e->Test()) return 0;
    DbArray rows(*GetSchemas().group);
    dm->GroupsOfUser(name, 0, rows, e);
    if (e->Test()) return 0;
    if (!rows.Count()) return NoGroupTimeout;
    int t = 0;
    for (int i = 0; i < rows.Count(); i++) {
        int v = ((const DmrGroup *)rows.Get(i))->GRtimeout;
        if (v == -1) return 0;
        if (v > t) t = v;
    }
    return t;
}

// --- Client workspace -------------------------------------------------------

void DmCaller::LoadClient(Dm *dm, int mode, const StrPtr &clientName, const StrPtr &workDir, const StrPtr *clientHost,
                          const StrPtr &os, const StrPtr &serverId, const StrPtr *initRoot, int boundClients,
                          int replicaFlags, const StrPtr &readonlyDir, Error *e) {
    // A task stream is recorded again when this client's view is read.
    if (dm) dm->ClearTaskStream();
    host.Set(clientHost ? *clientHost : StrRef(""));
    cwd.Clear();
    StrOps::WildToStr(workDir, cwd);
    client = DmrDomain();
    client.DOname.Set(clientName);
    DmvValidateName(client.DOname, AddressOpts, e);
    if (e->Test()) {
        e->Set(MsgCaller::BadUserOrClient);
        return;
    }
    client.DOoptions = 0;
    if (mode == CLIENT_NONE) return;

    dm->SetHaveTable(TBL_HAVE);
    dm->SetViewTable(TBL_VIEW);
    dm->SetWorkingTable(TBL_WORKING);
    dm->SetLocksTable(TBL_LOCKS);
    dm->SetResolveTable(TBL_RESOLVE);
    dm->ClearClientTablePath();
    pathSyntax.reset();
    clientPrefix.Clear();
    root.Clear();

    DmrDomain row;
    if (!dm->GetDomain('c', clientName, row, mode, e)) return;
    client = row;
    MakeDepotPath(clientPrefix, client.DOname);
    pathSyntax = PathSys::Create(os, e);
    if (e->Test()) return;

    if (boundClients && !client.DOserverid.IsEmpty() && !StrPtr::SCompare(client.DOserverid, serverId)) {
        dm->SetHaveTable(TBL_HAVE_RP);
        dm->SetViewTable(TBL_VIEW_RP);
    } else if (client.DOoptions & CLIENT_READONLY) {
        if (replicaFlags && mode == CLIENT_FULL && client.DOserverid.IsEmpty()) {
            e->Set(MsgCaller::NeedsForwarding);
            return;
        }
        if (readonlyDir.IsEmpty()) {
            e->Set(MsgCaller::ReadonlyUnavailable) << client.DOname;
            return;
        }
        dm->SetHaveTable(TBL_HAVE_PT);
        dm->SetClientTablePath(readonlyDir, client.DOname);
    }
    if (client.DOoptions & CLIENT_GRAPH) {
        dm->SetWorkingTable(TBL_WORKINGG);
        dm->SetLocksTable(TBL_LOCKSG);
        dm->SetResolveTable(TBL_RESOLVEG);
    }
    if (mode == CLIENT_FULL) {
        const char t = (char)client.DOtype;
        if (t == 'C' || t == 'L' || t == 'S') {
            e->Set(MsgFileArgs::Unloaded) << "Client" << client.DOname;
            return;
        }
    }

    // The root the working directory lies under.
    root.Set(client.DOmount);
    bool picked = false;
    {
        std::unique_ptr<PathSys> here = PathSys::Create(os, e);
        if (e->Test()) return;
        here->SetLocal(workDir, StrRef("x"));
        if (!client.DOmount2.IsEmpty()) {
            for (const StrBuf *r : {&client.DOmount, &client.DOmount2, &client.DOmount3}) {
                if (!r->IsEmpty() && here->IsUnder(*r)) {
                    root.Set(*r);
                    picked = r != &client.DOmount;
                    break;
                }
            }
        }
        if (initRoot && !initRoot->IsEmpty() && !picked && here->IsUnder(*initRoot)) root.Set(*initRoot);
    }

    if (mode != CLIENT_FULL) return;
    if ((client.DOoptions & CLIENT_LOCKED) && StrPtr::SCompare(client.DOowner, user.USuser)) {
        e->Set(MsgCaller::LockedClient) << client.DOname << client.DOowner;
        return;
    }
    if (host.Length() && client.DOextra.Length() && client.DOextra.CCompare(host)) {
        e->Set(MsgCaller::HostLocked) << client.DOname << client.DOextra;
        return;
    }
    if (!client.DOserverid.IsEmpty()) {
        if (serverId.IsEmpty()) e->Set(MsgCaller::BoundElsewhere) << client.DOname << client.DOserverid;
        else if (client.DOserverid.CCompare(serverId))
            dm->RestrictedError(client.DOname, StrRef("Client"), client.DOserverid, serverId, e);
    }
}

// --- Limits -----------------------------------------------------------------

void DmCaller::CheckLimit(int kind, int64_t count, Error *e) {
    const int every = Tunables::Get(TN_DM_ISALIVE);
    bool poll = count != 0 && every > 0 && count % every == 0;
    switch (kind) {
    case Scanned:
        if (maxScanRows == 111) poll = true;
        else if (maxScanRows && maxScanRows < count) {
            e->Set(MsgCaller::MaxScanRows) << maxScanRows;
            killReason = KILL_SCAN;
            return;
        }
        break;
    case Results:
        if (maxResults == 111) poll = true;
        else if (maxResults && maxResults < count) {
            e->Set(MsgCaller::MaxResults) << maxResults;
            killReason = KILL_RESULTS;
            return;
        }
        break;
    case LockTime:
        if (maxLockTime && maxLockTime < count) {
            StrBuf secs;
            AppendSeconds(secs, maxLockTime);
            e->Set(MsgCaller::MaxLockTime) << secs;
            killReason = KILL_LOCKTIME;
            return;
        }
        return;
    case OpenFiles:
        if (maxOpenFiles && maxOpenFiles < count) {
            e->Set(MsgCaller::MaxOpenFiles) << maxOpenFiles;
            killReason = KILL_OPENFILES;
            return;
        }
        return;
    case Termination:
        if (maxScanRows == 111) poll = true;
        break;
    default: break;
    }
    if (poll) Poll(kind, count, e);
}

void DmCaller::Poll(int kind, int64_t count, Error *e) {
    if (transport && !transport->IsAlive()) {
        e->Set(MsgCaller::ClientClosed);
        killReason = KILL_DISCONNECT;
        return;
    }
    if (monitor) {
        monitor->CheckLimit(kind, count, e);
        if (e->GetSeverity() > E_WARN) killReason = KILL_MONITOR;
    }
}

void DmCaller::ReportLocks(int table, DbLockMode mode, int64_t waitMs, int64_t holdMs) {
    if (monitor) monitor->ReportLocks(table, mode, waitMs, holdMs);
}

const char *DmCaller::KillReasonName() const {
    static const char *const names[] = {"Alive",
                                        "MaxResults",
                                        "MaxScanRows",
                                        "MaxLockTime",
                                        "MaxOpenFiles",
                                        "'q9 monitor terminate'",
                                        "client disconnect"};
    return killReason >= 0 && killReason <= KILL_DISCONNECT ? names[killReason] : "unknown";
}
