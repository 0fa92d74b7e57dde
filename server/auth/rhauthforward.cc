/*
 * Opens a connection of its own for one forwarded command, sends either the client's message or a
 * login step built here, and brings the outcome back. RhForwardToAuth runs in a fixed order: set
 * the protocol values, pick the target, connect, handshake, verify the server key, dispatch, then
 * collect errors. RmtAuthRpc carries the relay state that the message and journal handlers work on
 * during the dispatch. Kind 0 ends the client's command here, while kinds 1 to 3 hand the result
 * back to the caller in e.
 */
#include "server/auth/rhauthforward.h"

#include <memory>

#include "db/dbschema.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "rpc/rpc.h"
#include "rpc/rpcforward.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgforward.h"
#include "server/replica/rhforward.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/ticketfile.h"

namespace {

// The connection of one forwarded command.
class RmtAuthRpc : public Rpc {
public:
    explicit RmtAuthRpc(RpcService *s) : Rpc(s) {}
    int DebugPrefixIndex() override { return 9; }
    RhRelayState relay;
};

// The cast holds only while the two tables below are installed for a RmtAuthRpc connection.
RmtAuthRpc *A(Rpc *r) { return static_cast<RmtAuthRpc *>(r); }

void authClientMessage(Rpc *r, Error *e) { RhRelayClientMessage(r, A(r)->relay, e); }
void authJournalWait(Rpc *r, Error *e) { RhRelayJournalWait(r, A(r)->relay, e); }

const RpcFuncTable AuthJournalFuncs[] = {{"journalWait", authJournalWait}, {nullptr, nullptr}};
const RpcFuncTable AuthMessageFuncs[] = {{"client-Message", authClientMessage}, {nullptr, nullptr}};

// Indexed by RhAuthForwardKind, so the order must follow the enum; slot 0 is null because an
// as-sent command keeps its own func.
const char *const KindFuncs[] = {nullptr, "user-login", "user-login2", "server-check2fa"};

// This server's protections go along with a forwarded "protects", after
// the client's own numbered rows.
void AppendLocalProtections(Rh *rh, Rpc *to, Error *e) {
    // If the client sent rows 0 to 4, next stops at 5 and the local rows follow from there;
    // starting at 0 would reuse the client's numbers.
    int next = 0;
    while (rh->GetVar(StrOps::Indexed("protect", next))) next++;
    DbLockSet ls(rh->dm->Env());
    DbTable *t = ls.GetDb(TBL_PROTECT, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor c(t);
    DmrProtect p;
    while (c.Next(&p, e)) {
        if (p.PRgroup != 2 && p.PRgroup != 3) {
            StrBuf words;
            GetSchemas().protect->ExportFields(&p, words);
            to->SetVar(StrOps::Indexed("protect", next++), words);
        }
        // Starts the next read from a blank row, so that no field of the last one carries over.
        p = DmrProtect();
    }
}

}   // namespace

void RhForwardToAuth(Rh *rh, bool replica, bool mustPrompt, int kind, Error *e) {
    if (Tunables::Get(DT_CLUSTER) > 3) DebugPrintf("ENTER [%s:%d] %s.\n", __FILE__, __LINE__, "forward2ServerInternal");
    ServerSettings *s = rh->settings;
    // Declared before conn, which is built on it, so that it is destroyed after the connection.
    RpcService service;
    // The client's own protocol values, then who asks.
    if (!rh->appName.IsEmpty()) service.SetProtocol("app", rh->appName);
    if (rh->clientLevel) service.SetProtocol("client", StrNum(rh->clientLevel));
    if (rh->winGui) service.SetProtocol("wingui", StrNum(rh->winGui));
    if (rh->tagged) service.SetProtocol("tag", "");
    if (rh->sendSpec) service.SetProtocol("sendspec", "");
    if (rh->specString) service.SetProtocol("specstring", "");
    if (rh->proxyLevel) service.SetProtocol("proxy", StrNum(rh->proxyLevel));
    if (rh->streamsCapable) service.SetProtocol("enableStreams", "");
    if (rh->graphCapable) service.SetProtocol("enableGraph", "");
    service.SetProtocol("serverID", s->ServerId());
    service.SetProtocol("ipaddr", rh->clientAddress);
    if (replica) service.SetProtocol("replica", "44");

    // A server with SVC_ZK_MANAGED plus either SVC_LOCAL_OPENS or SVC_JOURNALCOPY goes to its
    // target even when Auth() is set; other servers do so only when Auth() is empty.
    const bool viaTarget =
        (s->HasService(ServerSettings::SVC_LOCAL_OPENS) && s->HasService(ServerSettings::SVC_ZK_MANAGED)) ||
        (s->HasService(ServerSettings::SVC_ZK_MANAGED) && s->HasService(ServerSettings::SVC_JOURNALCOPY));
    const StrPtr &target = viaTarget || s->Auth().IsEmpty() ? s->Target() : s->Auth();
    if (viaTarget && Tunables::Get(DT_CLUSTER) > 4) DebugPrintf("Setting target: %s, as auth server\n", target.Text());

    RmtAuthRpc conn(&service);
    conn.relay.client = rh;
    // Held messages go to the client at the end only for an as-sent command; for login steps a
    // held error stays in relay.held and can become e.
    conn.relay.passHeldAtEnd = kind == AUTHFWD_AS_SENT;
    conn.relay.noJournalWait = rh->noJournalWait;
    service.SetEndpoint(target, e);
    if (!e->Test()) conn.Connect(e);
    if (!e->Test()) conn.DoHandshake(e);
    // The client's proofs go only to a server whose key is trusted.
    if (!e->Test()) s->VerifyServerKey(&conn, e);
    if (!e->Test() && kind == AUTHFWD_AS_SENT) {
        StrPtr *func = rh->GetVar("func");
        if (func && *func == "user-protects") AppendLocalProtections(rh, &conn, e);
    }
    if (e->Test()) {
        e->Set(MsgForward::AuthServerFailed);
        return;
    }
    if (mustPrompt) conn.SetVar("replicaMustPrompt", "");

    {
        // The block ends the forwarder before held messages are flushed and the connection is
        // released.
        RpcForward fwd(rh, &conn);
        if (!s->ServiceUser().IsEmpty()) {
            StrBuf tickets(s->Text(ST_TICKETS));
            if (tickets.IsEmpty()) HomeFiles::TicketFile(&tickets, s->GetEnviro());
            fwd.SetCredentials(s->ServiceUser(), tickets);
        }
        if (replica) fwd.ServerTables().Add(AuthJournalFuncs);
        if (kind != AUTHFWD_AS_SENT) fwd.ServerTables().Add(AuthMessageFuncs);
        conn.SetBreak(rh->GetTransport());
        if (kind == AUTHFWD_AS_SENT) {
            rh->ForwardTo(&conn);
        } else if (kind <= AUTHFWD_CHECK2FA) {
            // A login step does not reuse the client's message: a fresh set of variables is built,
            // with the user taken from rh->caller and left empty without one.
            StrBufDict d;
            d.SetVar("os", rh->os);
            d.SetVar("cwd", rh->cwd);
            d.SetVar("client", "");
            d.SetVar("prog", !rh->clientProgram.IsEmpty() && rh->clientProgram != "unknown" ? StrRef(rh->clientProgram)
                                                                                            : StrRef("q9d"));
            StrPtr *version = rh->GetVar("version");
            d.SetVar("version", version ? *version : StrRef(""));
            d.SetVar("user", rh->caller ? StrRef(rh->caller->user.USuser) : StrRef(""));
            if (rh->unicodeClient) d.SetVar("unicode", "");
            if (rh->taggedOutput || rh->GetVar("tag")) d.SetVar("tag", "1");
            d.SetVar("func", KindFuncs[kind]);
            fwd.ForwardVars(&d);
        }
        if (kind >= AUTHFWD_AS_SENT && kind <= AUTHFWD_CHECK2FA) fwd.Dispatch();
        conn.SetBreak(nullptr);
    }
    if (conn.relay.passHeldAtEnd) RhRelayFlushHeld(conn.relay);
    Error connErr;
    // If both directions failed, the receive error is the one reported.
    if (conn.GetRecvError()->Test()) connErr = *conn.GetRecvError();
    else if (conn.GetSendError()->Test()) connErr = *conn.GetSendError();
    if (conn.IsConnected() && !conn.Dropped()) conn.Release2();
    rh->ReportIfError(&connErr);

    if (kind == AUTHFWD_AS_SENT) {
        rh->Release(e);
        return;
    }
    if (!e->Test()) {
        // The most specific cause wins: the handler's error, then the held one, and a bare failure
        // flag gives the general message. An error already in e is kept.
        if (conn.HandlerError()->Test()) *e = *conn.HandlerError();
        else if (conn.relay.held.Test()) *e = conn.relay.held;
        else if (conn.relay.relayedFailure) e->Set(MsgForward::AuthServerFailed);
    }
}

bool RhRemoteAuth(Rh *rh, int kind, bool flag, Error *e) {
    RhForwardToAuth(rh, flag, flag, kind, e);
    // Messages below E_FAILED still count as success.
    return e->GetSeverity() < E_FAILED;
}

void forwardToAuthServer(Rh *rh, Error *e) { RhForwardToAuth(rh, false, false, AUTHFWD_AS_SENT, e); }

void forwardLoginToMaster(Rh *rh, Error *e) { RhForwardToAuth(rh, true, true, AUTHFWD_AS_SENT, e); }
