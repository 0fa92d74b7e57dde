// "info" and "discover": who the client is to the server and what the
// server is. They run without the command gate, so they answer users who
// are not logged in; nothing they look up can fail them.
#include <ctime>
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/dispatch.h"
#include "server/frame/msggate.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservice.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"
#include "support/versions.h"

namespace {

// Values other than 1 and 2 come out as "sensitive", 0 included. The client's clientCase and the
// server's own folding both go through here, so the two are reported in the same words.
const char *CaseName(int mode) { return mode == 1 ? "insensitive" : mode == 2 ? "hybrid" : "sensitive"; }

// TagServer calls this only for a mode above 0, so in its output "unknown" stands for a number
// above 4, not for replication being off.
const char *LbrModeName(int mode) {
    switch (mode) {
    case 1: return "readonly";
    case 2: return "update";
    case 3: return "shared";
    case 4: return "cache";
    default: return "unknown";
    }
}

// One info line, sent at once.
struct Line {
    explicit Line(Rh *handler) : rh(handler) {}
    // One Error serves all the lines of a command. Clearing it first keeps the text and arguments
    // of the last line out of the next. The reference returned lets the caller chain the arguments
    // with << before it calls Send.
    Error &Set(const ErrorId &id) {
        e.Clear();
        return e.Set(id);
    }
    void Send() { rh->ReportError(&e); }
    Rh *rh;
    Error e;
};

// The check runs on a copy, so the name shown later is still the one the client sent. Its error
// stays local: an illegal name changes what is reported and does not fail the command.
bool LegalUserName(const StrPtr &name) {
    StrBuf n(name);
    Error e;
    DmvValidateName(n, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, &e);
    return !e.Test();
}

// Date and offset come from one reading of the clock, so they agree even if the offset changes
// between two calls.
void ServerDate(StrBuf &date, StrBuf &zone) {
    int64_t now = DateTime::Now();
    char buf[DateTime::DateTimeBufSize];
    DateTime::Fmt(now, buf);
    date.Set(buf);
    DateTime::FmtTzOffset(now, zone);
}

// Builds "Q9D/platform/release/change". The date stays apart because the tagged form puts it in
// parentheses after the id, while the text message takes it as a second argument.
void ServerVersion(StrBuf &id, StrBuf &date) {
    id.Set("Q9D/");
    id << VersionInfo::Platform() << "/" << VersionInfo::Release() << "/" << VersionInfo::Change();
    date.Set(VersionInfo::Date());
}

void Uptime(Rh *rh, StrBuf &out) {
    char buf[64];
    DateTime::FmtElapsed(rh->service->StartTime(), DateTime::Now(), buf);
    out.Set(buf);
}

// The client workspace's lock as other commands see it.
const char *ClientLockState(Rh *rh, const StrPtr &client) {
    // With no lock manager the answer is "none". An error from the lookup is dropped too, and the
    // word then depends only on the state that came back.
    if (!rh->locks) return "none";
    Error e;
    DbLockMode state = rh->locks->LockState(StrRef("clients"), client, &e);
    return state == DbLockMode::Write ? "exclusive" : state == DbLockMode::Read ? "shared" : "none";
}

// Sends "unicode" in both cases, enabled or disabled, where TagServer sends it only when it is on.
// userInfo branches here before ReadAsk, so a discover request needs no client, cwd, os or user
// variable.
void Discover(Rh *rh, Error *e) {
    rh->SetVar("unicode", rh->settings->Unicode() ? "enabled" : "disabled");
    rh->Invoke("client-FstatInfo");
    rh->Release(e);
}

// What the client sent: its workspace, directory and user, and -s.
struct InfoAsk {
    StrBuf clientName, workDir, userName;
    // Null when the client did not send the variable. These are borrowed pointers that nothing
    // here frees, while the three names above are copies.
    StrPtr *hostV = nullptr, *clientCaseV = nullptr;
    bool brief = false, tagged = false;
};

// Who the user and the client are; failures only mark them.
struct InfoWho {
    // The starting values matter, because with -s FindWho fills in only legalUser. userError is
    // kept apart from userKnown so that a failed lookup can be told from a user who does not
    // exist.
    bool legalUser = false, userKnown = false, userError = false, clientLegal = true, clientKnown = false;
    DmrUser userRow;
};

// What the server says of itself.
struct InfoFacts {
    StrBuf peer, clientAddr, serverAddr, date, zone, uptime, version, versionDate, services, minClientText;
    // 0 means no minimum is set; minClientText then stays empty and neither form of the output
    // mentions it.
    int minClient = 0;
    bool security = false, replicating = false;
};

// False when the command ends here (a bad request, or the gate).
bool ReadAsk(Rh *rh, InfoAsk *q, Error *e) {
    // Each variable is asked for only if the one before it was there, so the error names the first
    // one absent and is not overwritten by later ones.
    StrPtr *clientV = rh->GetVar("client", e);
    StrPtr *cwdV = clientV ? rh->GetVar("cwd", e) : nullptr;
    StrPtr *osV = cwdV ? rh->GetVar("os", e) : nullptr;
    StrPtr *userV = osV ? rh->GetVar("user", e) : nullptr;
    if (e->Test() || !userV) return false;
    q->clientName.Set(*clientV);
    q->workDir.Set(*cwdV);
    q->userName.Set(*userV);
    // The name a server without a service user calls with speaks only
    // server to server: what this server is and where stays its own.
    if (q->userName == "remote") {
        e->Set(MsgGate::RemoteUser);
        return false;
    }
    // Asked for without an Error, so a client that leaves out host or clientCase is still
    // answered.
    q->hostV = rh->GetVar("host");
    q->clientCaseV = rh->GetVar("clientCase");

    RhArgs argList(rh);
    static const int codes[] = {'s'};
    argList.Parse(codes, "s", Options::NONE, MsgInfo::Usage, e);
    if (e->Test()) return false;
    q->brief = argList.opts['s'] != nullptr;

    // Options are parsed before these two calls, so a usage error is returned before the command
    // begins. Both calls answer true when the command has to stop, the reverse of this function's
    // own result.
    if (rh->CheckService(SVCF_META_READ, e)) return false;
    if (rh->BeginCommand(e)) return false;
    // Tagged output needs a request for it, by the handler's flag or a "tag" variable, and also a
    // client level that understands it. An older client that asks still gets text lines.
    q->tagged = (rh->tagged || rh->GetVar("tag")) && rh->clientLevel >= ClientLevels::TaggedInfo;
    return true;
}

// Has to run before TagWho and LinesWho: besides filling w it has InitCaller set up rh->caller,
// from which both take the client's name, root and stream.
void FindWho(Rh *rh, const InfoAsk &q, InfoWho *w) {
    ServerSettings *s = rh->settings;
    w->legalUser = LegalUserName(q.userName);
    // With -s the names are echoed as sent, so neither the user table nor the client is looked up.
    if (q.brief) return;
    if (w->legalUser && !s->Auth().IsEmpty() && q.tagged && Tunables::Get(TN_INFO_Q9AUTH_USERCHECK)) {
        // The authorization server's user table is asked through the
        // server-to-server calls, which this server does not make yet.
        w->userError = true;
    } else if (w->legalUser && s->Auth().IsEmpty()) {
        // A local error keeps a failed lookup from failing the command. It goes to the server log,
        // and the tagged form shows "*error*". When an authorization server is set and the branch
        // above does not apply, no lookup is made and userKnown stays false.
        Error ue;
        w->userKnown = rh->dm->GetUser(q.userName, w->userRow, &ue);
        if (ue.Test()) {
            w->userKnown = false;
            w->userError = true;
            rh->LogError(&ue);
        }
    }
    // An error from InitCaller is taken to mean that the client name is illegal. Without one, the
    // client is known only if a caller exists and has a client behind it, so clientKnown also
    // proves that rh->caller is not null.
    Error ce;
    rh->InitCaller(&ce, 0);
    if (ce.Test()) w->clientLegal = false;
    else w->clientKnown = rh->caller && rh->caller->HasClient();
}

// Collects what both output forms share, so that the tagged and the text answer cannot differ in
// these values.
void GatherFacts(Rh *rh, InfoFacts *f) {
    ServerSettings *s = rh->settings;
    rh->GetPeerAddress(NAF_PORT, f->peer);
    f->clientAddr.Set(rh->clientAddress);
    // For a GUI client the address is asked for without the resolve flag; others get the resolved
    // form. The port is included either way.
    rh->GetAddress(rh->winGui ? NAF_PORT : (NAF_RESOLVE | NAF_PORT), f->serverAddr);
    ServerDate(f->date, f->zone);
    Uptime(rh, f->uptime);
    ServerVersion(f->version, f->versionDate);
    f->services.Set(DmvFmtServerServices(s->Services()));
    f->minClient = s->Number(SN_MIN_CLIENT);
    if (f->minClient) FmtClientRelease(StrNum(f->minClient), f->minClientText);
    // Any one of the three is enough: a security level above 0, at least one LDAP configuration,
    // or a second factor.
    f->security = s->Security() > 0 || s->LdapCount() > 0 || s->SecondFactor();
    // Replica flags alone do not count. A target must be set as well, since it is the target that
    // gets reported as the replica's source.
    f->replicating = s->GetReplicaFlags() && !s->Target().IsEmpty();
}

// Fills in variables only and sends nothing; userInfo sends them together with those of TagServer
// in one message.
void TagWho(Rh *rh, const InfoAsk &q, const InfoWho &w, const InfoFacts &f) {
    ServerSettings *s = rh->settings;
    DmCaller *c = rh->caller;
    if (q.brief) {
        rh->SetVar("userName", q.userName);
        rh->SetVar("clientName", q.clientName);
    } else {
        // The order of the tests decides the marker. A legal name whose lookup failed has
        // userError true and userKnown false, so it shows "*error*" and not "*unknown*".
        rh->SetVar("userName", !w.legalUser   ? StrRef("*illegal*")
                               : w.userError  ? StrRef("*error*")
                               : !w.userKnown ? StrRef("*unknown*")
                                              : StrRef(q.userName));
        // Sent only if the row holds a password other than the six asterisks, no auth trigger is
        // set and the low four bits of USauth are not 1. A USauth of 0x21 gives 1 under the mask,
        // so nothing is sent.
        if (w.userKnown && !w.userRow.USpassword.IsEmpty() && w.userRow.USpassword != "******" &&
            !s->AuthTriggerMask() && (w.userRow.USauth & 0xf) != 1)
            rh->SetVar("password", "enabled");
        rh->SetVar("clientName", !w.clientLegal  ? StrRef("*illegal*")
                                 : w.clientKnown ? StrRef(c->client.DOname)
                                                 : StrRef("*unknown*"));
        // clientKnown implies a caller, so c can be used here without a null test.
        if (w.clientKnown) {
            rh->SetVar("clientRoot", c->root);
            rh->SetVar("clientLock", ClientLockState(rh, c->client.DOname));
        }
        if (w.clientKnown && !c->client.DOstream.IsEmpty()) rh->SetVar("clientStream", c->client.DOstream);
    }
    rh->SetVar("clientCwd", q.workDir);
    if (q.hostV) rh->SetVar("clientHost", *q.hostV);
    if (q.clientCaseV) rh->SetVar("clientCase", CaseName(q.clientCaseV->Atoi()));
    // Older clients know only one address and get the peer's under "clientAddress". Newer ones get
    // the peer's under its own name, and "clientAddress" carries the handler's client address.
    if (rh->clientLevel < ClientLevels::InfoAddresses) {
        rh->SetVar("clientAddress", f.peer);
    } else {
        rh->SetVar("peerAddress", f.peer);
        rh->SetVar("clientAddress", f.clientAddr);
    }
}

// Most settings are sent only when they are on or not empty, so a client has to read an absent
// variable as off or unset.
void TagServer(Rh *rh, const InfoFacts &f) {
    ServerSettings *s = rh->settings;
    if (!s->Name().IsEmpty()) rh->SetVar("serverName", s->Name());
    if (!s->Description().IsEmpty()) rh->SetVar("serverDescription", s->Description());
    if (s->GetLbrReplicationMode() > 0) rh->SetVar("lbr.replication", LbrModeName(s->GetLbrReplicationMode()));
    if (s->Unicode()) rh->SetVar("unicode", "enabled");
    if (s->Monitor()) rh->SetVar("monitor", "enabled");
    if (f.security) rh->SetVar("security", "enabled");
    if (s->AuthTriggerMask()) rh->SetVar("externalAuth", "enabled");
    if (s->LdapCount()) rh->SetVar("ldapAuth", "enabled");
    if (s->SecondFactor()) rh->SetVar("secondFactor", "enabled");
    rh->SetVar("serverAddress", f.serverAddr);
    rh->SetVar("serverRoot", s->AbsRoot());
    StrBuf when(f.date);
    when << " " << f.zone;
    rh->SetVar("serverDate", when);
    rh->SetVar("tzoffset", StrNum(DateTime::TzOffset(DateTime::Now())));
    rh->SetVar("serverUptime", f.uptime);
    StrBuf ver(f.version);
    ver << " (" << f.versionDate << ")";
    rh->SetVar("serverVersion", ver);
    if (!s->ServerId().IsEmpty()) rh->SetVar("ServerID", s->ServerId());
    rh->SetVar("serverServices", f.services);
    if (!s->Auth().IsEmpty()) rh->SetVar("authServer", s->Auth());
    if (!s->ChangeServer().IsEmpty()) rh->SetVar("changeServer", s->ChangeServer());
    // The ST_AUTH_ID text wins; the cluster id is used only when that text is empty.
    if (!s->Text(ST_AUTH_ID).IsEmpty()) rh->SetVar("serverCluster", s->Text(ST_AUTH_ID));
    else if (!s->ClusterId().IsEmpty()) rh->SetVar("serverCluster", s->ClusterId());
    rh->SetVar("caseHandling", CaseName(StrPtr::CaseFolding()));
    if (f.replicating) rh->SetVar("replica", s->Target());
    if (f.minClient) rh->SetVar("minClient", f.minClientText);
    // These two work the other way round from the flags above: they are sent when the feature is
    // off, and silence means allowed.
    if (!Tunables::Get(TN_RUN_MOVE_ALLOW)) rh->SetVar("move", "disabled");
    if (!Tunables::Get(TN_RUN_OBLITERATE_ALLOW)) rh->SetVar("obliterate", "disabled");
    // An explicit setting is reported whatever its value, so 1 set by hand sends "1". Left unset,
    // it is reported only when the value in effect is 2.
    if (Tunables::IsSet(TN_DM_INTEG_ENGINE) || Tunables::Get(TN_DM_INTEG_ENGINE) == 2)
        rh->SetVar("integEngine", StrNum(Tunables::Get(TN_DM_INTEG_ENGINE)));
    const struct {
        const char *var;
        int row;
    } explicitOnly[] = {{"integTweaks", TN_DM_INTEG_TWEAKS},
                        // clang-format off
                        {"allowPush", TN_SERVER_ALLOWPUSH},
                        {"allowFetch", TN_SERVER_ALLOWFETCH},
                        {"allowRewrite", TN_SERVER_ALLOWREWRITE},
                        // clang-format on
                        {"maxParallel", TN_NET_PARALLEL_MAX}};
    // The test is whether the tunable was set, not whether it is nonzero: an explicit 0 is sent,
    // and a default is left out.
    for (const auto &x : explicitOnly)
        if (Tunables::IsSet(x.row)) rh->SetVar(x.var, StrNum(Tunables::Get(x.row)));
}

// The text counterpart of TagWho. An illegal name gets a different message that still shows the
// name, where the tagged form puts a marker in its place. Lookup results for the user are not
// shown here.
void LinesWho(Rh *rh, Line &l, const InfoAsk &q, const InfoWho &w, const InfoFacts &f) {
    DmCaller *c = rh->caller;
    if (q.brief || w.legalUser) l.Set(MsgInfo::UserName) << q.userName;
    else l.Set(MsgInfo::UserNameIllegal) << q.userName;
    l.Send();
    if (q.brief) l.Set(MsgInfo::ClientName) << q.clientName;
    else if (w.clientLegal) l.Set(MsgInfo::ClientName) << (c ? StrRef(c->client.DOname) : StrRef(q.clientName));
    else l.Set(MsgInfo::ClientNameIllegal) << q.clientName;
    l.Send();
    if (q.hostV) {
        l.Set(MsgInfo::ClientHost) << *q.hostV;
        l.Send();
    }
    // A client with an illegal name is never marked known, so it gets the ClientUnknown line too.
    if (!q.brief) {
        if (w.clientKnown) l.Set(MsgInfo::ClientRoot) << c->root;
        else l.Set(MsgInfo::ClientUnknown);
        l.Send();
        if (w.clientKnown && !c->client.DOstream.IsEmpty()) {
            l.Set(MsgInfo::ClientStream) << c->client.DOstream;
            l.Send();
        }
    }
    l.Set(MsgInfo::CurrentDirectory) << q.workDir;
    l.Send();
    if (rh->clientLevel < ClientLevels::InfoAddresses) {
        l.Set(MsgInfo::ClientAddress) << f.peer;
        l.Send();
    } else {
        l.Set(MsgInfo::PeerAddress) << f.peer;
        l.Send();
        l.Set(MsgInfo::ClientAddress) << f.clientAddr;
        l.Send();
    }
}

void LinesServer(Rh *rh, Line &l, const InfoFacts &f) {
    ServerSettings *s = rh->settings;
    // With the SvcDvcsLocal service on a stdio endpoint, a fixed text takes the place of the
    // address.
    if (s->HasService(SvcDvcsLocal) && rh->service->EndpointIsStdio())
        l.Set(MsgInfo::ServerAddress) << "personal server created by 'init'";
    else l.Set(MsgInfo::ServerAddress) << f.serverAddr;
    l.Send();
    l.Set(MsgInfo::ServerRoot) << s->AbsRoot();
    l.Send();
    l.Set(MsgInfo::ServerDate) << f.date << f.zone;
    l.Send();
    l.Set(MsgInfo::ServerUptime) << f.uptime;
    l.Send();
    l.Set(MsgInfo::ServerVersion) << f.version << f.versionDate;
    l.Send();
    // The services line depends on a server id and on the client's level; the tagged form sends
    // services without either condition.
    if (!s->ServerId().IsEmpty()) {
        l.Set(MsgInfo::ServerId) << s->ServerId();
        l.Send();
        if (rh->clientLevel >= ClientLevels::InfoServices) {
            l.Set(MsgInfo::ServerServices) << f.services;
            l.Send();
        }
    }
    if (f.replicating && rh->clientLevel >= ClientLevels::InfoServices) {
        l.Set(MsgInfo::ReplicaOf) << s->Target();
        l.Send();
    }
    if (!s->Auth().IsEmpty()) {
        l.Set(MsgInfo::AuthServer) << s->Auth();
        l.Send();
    }
    if (!s->ChangeServer().IsEmpty()) {
        l.Set(MsgInfo::ChangeServer) << s->ChangeServer();
        l.Send();
    }
    // Called in the middle of the text lines, when a proxy or a chained broker is in between. The
    // tagged path calls "px-InfoStat" at its end instead.
    if (rh->proxyLevel > LevelNone || rh->brokerLevel >= BrokerLevels::Chained) rh->Invoke("px-ReportVersion");
    l.Set(MsgInfo::CaseHandling) << CaseName(StrPtr::CaseFolding());
    l.Send();
    if (f.minClient) {
        l.Set(MsgInfo::MinClient) << f.minClientText;
        l.Send();
    }
}

}   // namespace

void userInfo(Rh *rh, Error *e) {
    StrPtr *funcV = rh->GetVar("func", e);
    if (e->Test()) return;
    StrBuf func(*funcV);
    // The reject list is checked before the branch below, so a program on it is refused for
    // discover as well. A client that sends no "prog" skips the check.
    if (StrPtr *prog = rh->GetVar("prog"))
        if (rh->CheckRejectList(*prog, rh->GetVar("version"), e)) return;
    if (func == "user-discover") {
        Discover(rh, e);
        return;
    }

    InfoAsk q;
    if (!ReadAsk(rh, &q, e)) return;
    InfoWho w;
    FindWho(rh, q, &w);
    InfoFacts f;
    GatherFacts(rh, &f);
    if (q.tagged) {
        TagWho(rh, q, w, f);
        TagServer(rh, f);
        // One call sends all the variables set by TagWho and TagServer as a single row. Through a
        // capable proxy or a chained broker it goes to "px-InfoStat" instead of straight to the
        // client.
        if (rh->proxyLevel >= ProxyLevels::InfoStat || rh->brokerLevel >= BrokerLevels::Chained)
            rh->Invoke("px-InfoStat");
        else rh->Invoke("client-FstatInfo");
    } else {
        Line l(rh);
        LinesWho(rh, l, q, w, f);
        LinesServer(rh, l, f);
    }
    rh->Release(e);
}
