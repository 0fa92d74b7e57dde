/*
 * Talks to another server as its client. A call on DmRemoteServer connects if needed, sets named
 * variables, invokes an "rmt-" function and dispatches until the peer is done. Meanwhile the
 * peer's callbacks reach the handlers in RemoteFuncs, which find the running call's targets (row
 * batch, file, reply text, auth answer) as pointers on the DmRemoteRpc. These are set before
 * dispatching and cleared afterwards, so an answer that comes at another time has nowhere to go.
 * Errors come from the peer, from a handler or from the connection, and most calls add their own
 * message on top.
 */
#include "dm/remote/dmremoteserver.h"

#include <unistd.h>

#include "db/dbarray.h"
#include "db/dbschema.h"
#include "dm/dm.h"
#include "dm/remote/msgdmremote.h"
#include "net/msgnet.h"
#include "rpc/msgrpc.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "support/configurables.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/timer.h"
#include "support/tunables.h"
#include "sys/filesys.h"
#include "sys/ticketfile.h"

// The connection that receives the other server's callbacks.
class DmRemoteRpc : public Rpc {
public:
    explicit DmRemoteRpc(RpcService *s) : Rpc(s) {}
    int DebugPrefixIndex() override { return 1; }

    // Where the running call wants its answers; null outside a call.
    DbArray *rows = nullptr;
    // The layout in which received rows are parsed. DbPipe starts it at version 0, and the first
    // row of an answer may switch it.
    const DbSchema *rowVersion = nullptr;
    const DbTableDesc *table = nullptr;
    FileSys *fetchFile = nullptr;
    StrBuf *reply = nullptr;
    // Set by the first answer and reset by the call that waits for one, so that a second answer
    // can be told from the first.
    bool replied = false;
    DmRemoteServer::AuthAnswer *auth = nullptr;
    Dm *dm = nullptr;
    DbKeepAlive *keepAlive = nullptr;
    // Calls that send "noWait" set this to 0, and journalWait then returns at once.
    int journalWaitAllowed = 1;
    const StrBuf *serviceUser = nullptr;
    const StrBuf *ticketFile = nullptr;
    int lapse = 0;
    int64_t rowCount = 0;
    int64_t probeCount = 0;
    // The last message the peer sent, of whatever severity. It is kept apart from handler errors
    // so that the calls can rank the two, and they treat it as a failure only from E_FAILED up.
    Error remoteError;
    // A peer below this level has its plain error text replaced by TooOld. Auth raises it for the
    // length of its own request.
    int minTextLevel = LevelFirst;
    int peerNoCase = 0;
    bool serverIdAnswered = false;
};

namespace {

// The cast is unchecked. It holds because Connect installs these handlers on the service from
// which it makes a DmRemoteRpc.
DmRemoteRpc *R(Rpc *r) { return static_cast<DmRemoteRpc *>(r); }

void dmrDbPipe(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    StrPtr *data = r->GetVar("data", e);
    if (e->Test()) return;
    if (!r->rows || !r->table) {
        // Rows nobody asked for.
        e->Set(MsgRpc::OrderViolated) << "dmr-DbPipe";
        return;
    }
    r->rowCount++;
    // Only the first row of an answer may name a layout version, and the rows after it are parsed
    // the same way. This is also where an answer is counted as a probe, so one without rows adds
    // none.
    if (!r->rows->Count()) {
        if (StrPtr *v = r->GetVar("version")) {
            const DbSchema *s = DbSchema::FindVersion(r->table->layout, v->Atoi());
            // A version that is not a number is refused whatever Atoi made of it.
            if (!s || !v->IsNumeric()) {
                // A layout this server does not know fails the call.
                e->Set(MsgDmRemote::BadAnswer) << "dmr-DbPipe" << *v;
                return;
            }
            r->rowVersion = s;
        }
        r->probeCount++;
    }
    // The row joins the batch before it is parsed, so one that fails to parse has to be taken off
    // again; otherwise the batch would end in a half-filled row.
    void *row = r->rows->NewChecked(e);
    if (!row) return;
    if (!r->rowVersion->ImportFields(row, *data, e) || e->Test()) {
        r->rows->RemoveLast();
        if (!e->Test()) e->Set(MsgDmRemote::BadAnswer) << "dmr-DbPipe" << *data;
    }
}

// Takes one piece of a revision and appends it in the order of arrival. FileFetch opens the file
// before it sets fetchFile and closes it after clearing the pointer, so a write here finds the
// file open.
void dmrFileFetch(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    StrPtr *data = r->GetVar("data", e);
    if (e->Test()) return;
    if (!r->fetchFile) {
        e->Set(MsgRpc::OrderViolated) << "dmr-FileFetch";
        return;
    }
    r->fetchFile->Write(data->Text(), data->Length(), e);
}

// Decimal digits with an optional leading "-" (sign allowed or not), at
// most 18 digits so that it fits.
bool Decimal(const StrPtr &text, bool sign, int64_t &out) {
    const char *p = text.Text(), *end = p + text.Length();
    const bool negative = sign && p < end && *p == '-';
    if (negative) p++;
    // Text without digits, such as a lone "-", fails here. Eighteen digits stay below 10^18, well
    // under the 64-bit limit of about 9.2 * 10^18, so the loop needs no overflow check.
    if (p == end || end - p > 18) return false;
    int64_t v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    out = negative ? -v : v;
    return true;
}

// A proof is 32 hexadecimal digits, or empty when there is none.
bool Proof(const StrPtr &text) {
    if (text.IsEmpty()) return true;
    if (text.Length() != 32) return false;
    // The cast matters: a byte above 127 could otherwise reach isxdigit as a negative number, for
    // which its behaviour is undefined.
    for (int i = 0; i < 32; i++)
        if (!isxdigit((unsigned char)text[i])) return false;
    return true;
}

// Appends one row per indexed variable (name0, name1, ... until one is
// missing), each parsed as text words of the array's layout.
void IndexedRows(DmRemoteRpc *r, const char *name, DbArray *rows, const DbSchema &layout, Error *e) {
    // The first gap ends the list: with group0, group1 and group3 sent, two rows are read and
    // group3 is not looked at. Without an array the variables are stepped over unparsed.
    for (int i = 0;; i++) {
        StrBuf var(name);
        var << i;
        StrPtr *words = r->GetVar(var);
        if (!words) return;
        if (!rows) continue;
        void *row = rows->NewChecked(e);
        if (!row) return;
        if (!layout.ImportFields(row, *words, e) || e->Test()) {
            rows->RemoveLast();
            e->Set(MsgDmRemote::BadAnswer) << "dmr-Auth" << *words;
            return;
        }
    }
}

// Takes the peer's answer about a user. The proofs, numbers and user type are checked before
// anything is stored, so a bad one leaves the fields of the answer as they were. Groups,
// protections and the ticket row are parsed after that, so a failure there can leave the answer
// partly filled.
void dmrAuth(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    StrPtr *token0 = r->GetVar("token0", e);
    StrPtr *token1 = token0 ? r->GetVar("token1", e) : nullptr;
    if (e->Test()) return;
    StrPtr *ticket1 = r->GetVar("ticket1", e);
    StrPtr *ticket2 = r->GetVar("ticket2", e);
    StrPtr *ticketx = r->GetVar("ticketx", e);
    StrPtr *strength = r->GetVar("strength", e);
    if (e->Test()) return;
    if (!r->auth || r->replied) {
        // An answer nobody asked for, or a second one.
        e->Set(MsgRpc::OrderViolated) << "dmr-Auth";
        return;
    }
    DmRemoteServer::AuthAnswer &out = *r->auth;
    // Set before the values are checked, so a malformed answer also uses up the one that is
    // allowed.
    r->replied = true;
    auto bad = [&](const StrPtr &value) { e->Set(MsgDmRemote::BadAnswer) << "dmr-Auth" << value; };
    // This proof is optional. When it is missing, the null pointer goes into the list below and is
    // skipped there.
    StrPtr *ticket3 = r->GetVar("ticket3");
    for (StrPtr *proof : {token1, ticket1, ticket2, ticket3})
        if (proof && !Proof(*proof)) return bad(*proof);
    int64_t timeLeft = 0, strong = 0, method = 0;
    // The time left is the one number that may be negative.
    if (!Decimal(*ticketx, true, timeLeft)) return bad(*ticketx);
    if (!Decimal(*strength, false, strong)) return bad(*strength);
    StrPtr *authMethod = r->GetVar("authMethod");
    // The upper bound keeps the later cast to int exact.
    if (authMethod && (!Decimal(*authMethod, false, method) || method > 0x7fffffff)) return bad(*authMethod);
    StrPtr *userType = r->GetVar("usertype");
    if (userType && *userType != "standard" && *userType != "service" && *userType != "operator") return bad(*userType);
    out.challenge.Set(*token0);
    out.passwordProof.Set(*token1);
    out.ticket1.Set(*ticket1);
    out.ticket2.Set(*ticket2);
    if (ticket3) out.ticket3.Set(*ticket3);
    out.ticketTimeLeft = timeLeft;
    out.strength = strong > 0 ? 1 : 0;
    if (StrPtr *v = r->GetVar("jobview")) out.jobView.Set(*v);
    if (userType) out.userType.Set(*userType);
    if (StrPtr *v = r->GetVar("serverAddress")) out.serverAddress.Set(*v);
    out.hasAuthMethod = authMethod != nullptr;
    out.authMethod = (int)method;
    const DbSchemas &schemas = GetSchemas();
    IndexedRows(r, "group", out.groups, *schemas.group, e);
    if (!e->Test()) IndexedRows(r, "protect", out.protects, *schemas.protect, e);
    if (e->Test()) return;
    if (StrPtr *rec = r->GetVar("ticketRec")) {
        // Parsed into a local row first, so the answer receives a ticket only when all of it could
        // be read.
        DmrTicket t;
        if (!schemas.ticket->ImportFields(&t, *rec, e) || e->Test()) return bad(*rec);
        out.ticket = t;
    } else {
        // An empty user stands for "no ticket row"; Auth tests for that before it compares the row
        // with its request.
        out.ticket.UTuser.Clear();
        out.ticket.UThost.Clear();
    }
}

// Stores the one-word answer of several calls: a counter value for Sequence, or a word such as
// "exists" or "missing" for the domain and change calls. Unlike dmrAuth, it ignores an unexpected
// answer without an error.
void dmrSequence(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    StrPtr *token = r->GetVar("token1", e);
    if (e->Test()) return;
    // Only the call that waits takes the answer, and only its first one.
    if (!r->reply || r->replied) return;
    r->reply->Set(*token);
    r->replied = true;
}

// The peer's ticket challenge: the proof is made from the service user's
// ticket; the ticket itself never goes out.
void clientCrypto(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    DmAnswerTicketChallenge(rpc, r->ticketFile ? StrRef(*r->ticketFile) : StrRef(),
                            r->serviceUser ? StrRef(*r->serviceUser) : StrRef(), e);
}

void remoteProtocol(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    // The built-in one takes the level and the buffer sizes.
    for (const RpcFuncTable *t = RpcBuiltinFuncs; t->name && *t->name; t++)
        if (!strcmp(t->name, "protocol")) t->handler(rpc, e);
    // Only the presence of the variable counts, not its value. DbPipe compares the result with
    // this server's own case rule when the peer is old.
    r->peerNoCase = r->GetVar("nocase") ? 1 : 0;
}

void clientOutputError(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    StrPtr *data = r->GetVar("data", e);
    if (e->Test()) return;
    if (r->GetPeerLevel() < r->minTextLevel) r->remoteError.Set(MsgDmRemote::TooOld);
    else r->remoteError.Set(MsgDmRemote::PeerText) << *data;
}

void clientMessage(Rpc *rpc, Error *) {
    DmRemoteRpc *r = R(rpc);
    Error m;
    // A message that cannot be unmarshalled is dropped, and remoteError stays as it was.
    if (m.UnMarshall1(*r)) r->remoteError = m;
}

// What the peer calls itself is not used. The arrival of the answer is what ends the wait in
// Connect.
void rplServerId(Rpc *rpc, Error *) { R(rpc)->serverIdAnswered = true; }

// Parses "number/offset" (a trailing newline allowed).
bool ParseJournalPos(const StrPtr &text, int &number, int64_t &offset) {
    const char *p = text.Text(), *end = p + text.Length();
    const char *slash = static_cast<const char *>(memchr(p, '/', text.Length()));
    if (!slash || slash == p) return false;
    int64_t n = 0, o = 0;
    for (const char *q = p; q < slash; q++) {
        // The limit is tested before a digit is added, so n can pass it by one digit at most and
        // still fits in 64 bits; the test after the loops catches that last step. "12/3456" gives
        // 12 and 3456.
        if (*q < '0' || *q > '9' || n > 2147483647) return false;
        n = n * 10 + (*q - '0');
    }
    const char *q = slash + 1;
    if (q == end) return false;
    for (; q < end && *q != '\n'; q++) {
        // With o at most (INT64_MAX - 9) / 10, multiplying by ten and adding a digit of up to 9
        // cannot overflow.
        if (*q < '0' || *q > '9' || o > (INT64_MAX - 9) / 10) return false;
        o = o * 10 + (*q - '0');
    }
    if (n > 2147483647) return false;
    number = (int)n;
    offset = o;
    return true;
}

// Holds up the running call until this server's state file has reached the position the peer
// named. It runs inside that call's dispatch, so the call cannot return earlier. There is no time
// limit here: an error reading the state file or the keep-alive check is what ends the wait early.
void journalWait(Rpc *rpc, Error *e) {
    DmRemoteRpc *r = R(rpc);
    StrPtr *pos = r->GetVar("pos");
    if (r->GetVar("noWait") || !r->journalWaitAllowed || !pos || !r->dm) return;
    int number = 0;
    int64_t offset = 0;
    if (!ParseJournalPos(*pos, number, offset)) {
        e->Set(MsgDmRemote::BadAnswer) << "journalWait" << *pos;
        return;
    }
    const int level = Tunables::Get(DT_RPL);
    Timer timer;
    timer.Start();
    bool logged = false;
    for (;;) {
        int n = 0;
        int64_t o = 0;
        // Read again in each round, so that progress made meanwhile is seen.
        r->dm->ReadStateFile(n, o, nullptr, 0, e);
        if (e->Test()) return;
        // A higher journal number is enough whatever its offset: a wait for 12/500 ends at 12/500,
        // but also at 13/0.
        if (n > number || (n == number && o >= offset)) break;
        if (level >= 1 && !logged) {
            StrBuf shown(*pos);
            if (shown.Length() && shown[shown.Length() - 1] == '\n') shown.SetLength(shown.Length() - 1);
            DebugPrintf("Journal Wait until %s currently %d/%lld\n", shown.Text(), n, (long long)o);
            logged = true;
        }
        if (r->keepAlive) {
            // Lets a command that is to be terminated leave the wait with an error instead of
            // polling on.
            r->keepAlive->CheckLimit(DbKeepAlive::Termination, 0, e);
            if (e->Test()) return;
        }
        usleep(50000);
    }
    // Only a wait whose start was logged gets a closing line. Level 2 reports those of a minute or
    // more, level 3 the short ones too.
    if (level >= 2 && logged) {
        const int64_t ms = timer.Time();
        if (ms > 59999 || level >= 3) {
            StrBuf secs;
            // Tenths are cut off, not rounded: 61250 ms is shown as 61.2.
            secs << (ms / 1000) << "." << (int)(ms % 1000 / 100);
            DebugPrintf("Journal Wait complete in %ss\n", secs.Text());
        }
    }
}

// What the peer may invoke on this connection. The calls send one of the "dmr-" names as
// "confirm", and the peer answers by invoking it, so the names here and there must agree. The null
// entry ends the table.
const RpcFuncTable RemoteFuncs[] = {
    // clang-format off
    {"dmr-DbPipe", dmrDbPipe},
    {"dmr-FileFetch", dmrFileFetch},
    {"dmr-Auth", dmrAuth},
    {"dmr-Sequence", dmrSequence},
    {"client-Crypto", clientCrypto},
    {"protocol", remoteProtocol},
    {"client-OutputError", clientOutputError},
    {"client-Message", clientMessage},
    {"rpl-ServerID", rplServerId},
    {"journalWait", journalWait},
    {nullptr, nullptr},
    // clang-format on
};

// A counter value as the other server sent it: decimal digits only, 1 to
// 2^31-1; anything else is 0.
int64_t DecimalCounter(const StrPtr &text) {
    // Ten digits fit easily in 64 bits, so the range can be tested once at the end: "2147483648"
    // has ten digits and still gives 0.
    if (!text.Length() || text.Length() > 10) return 0;
    int64_t v = 0;
    for (int i = 0; i < text.Length(); i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        v = v * 10 + (text[i] - '0');
    }
    return v <= 2147483647 ? v : 0;
}

bool IsTrustMessage(const Error &e) {
    // All ids of the error are searched, since the trust message need not be the first.
    for (int i = 0; const ErrorId *id = e.GetId(i); i++)
        if (id->Is(MsgNet::TrustUnknown) || id->Is(MsgNet::TrustChanged)) return true;
    return false;
}

}   // namespace

DmRemoteServer::DmRemoteServer(const StrPtr &n, const StrPtr &a, int u, const DmRemoteSettings &s, Dm *d)
    : name(n), address(a), unicode(u), settings(s), dm(d) {}

DmRemoteServer::~DmRemoteServer() {
    // The release is sent only while the connection still stands. The connection then goes before
    // the service it was made from.
    if (connection && connection->IsConnected() && !connection->Dropped()) connection->Release2();
    connection.reset();
    service.reset();
}

int DmRemoteServer::PeerLevel() const { return connection ? connection->GetPeerLevel() : 0; }

bool DmRemoteServer::PeerIsCaseInsensitive() const { return connection && connection->peerNoCase; }

// Replaces any earlier connection, and the proof given on it is void with it. Protocol variables
// and handlers are in place before the handshake starts, because the peer may call back from then
// on. After a failure neither connection nor service is left.
void DmRemoteServer::Connect(int identify, Error *e) {
    connection.reset();
    proved = false;
    service = std::make_unique<RpcService>();
    // Announced only when the services include both database and file replication; one of them is
    // not enough.
    if (settings.services.All(SvcDbReplication | SvcFileReplication)) service->SetProtocol("replica", "44");
    service->SetProtocol("serverID", settings.serverId);
    service->SetEndpoint(address, e);
    if (e->Test()) {
        service.reset();
        return;
    }
    service->Dispatcher(RemoteFuncs);
    connection = std::make_unique<DmRemoteRpc>(service.get());
    DmRemoteRpc *c = connection.get();
    c->dm = dm;
    c->keepAlive = keepAlive;
    // These point into this object's settings, which outlive the connection.
    c->serviceUser = &settings.serviceUser;
    c->ticketFile = &settings.ticketFile;
    c->SetProtocolVar("client", "83");
    if (dm && dm->AppName().Length()) c->SetProtocolVar("app", dm->AppName());
    c->Connect(e);
    if (!e->Test()) c->DoHandshake(e);
    if (!e->Test()) {
        // A TLS peer whose key is not trusted is asked nothing.
        Rpc::VerifyServerKey(c, e, settings.trustFile);
        // A trust failure is replaced as a whole by one that names this server, not the end user's
        // side. Other errors from the key check stay as they are.
        if (e->Test() && IsTrustMessage(*e)) {
            e->Clear();
            e->Set(MsgNet::TrustForward) << "Server (q9d)";
        }
    }
    ResetStats();
    // With a service user this exchange takes place even when the caller did not ask for it, which
    // gives the peer the occasion to send its ticket challenge.
    if (!e->Test() && (identify || settings.serviceUser.Length())) {
        c->Invoke("rmt-ServerID");
        // The answer, or the error; the peer's protocol and a ticket
        // challenge may come first.
        c->serverIdAnswered = false;
        // Messages are taken one at a time so that the loop can stop at the answer, or at whatever
        // else ends the wait: a lost or released connection, a failure sent by the peer or an
        // error in a handler.
        while (!c->Dropped() && !c->serverIdAnswered && !c->IsReleased() && c->remoteError.GetSeverity() < E_FAILED &&
               !c->HandlerError()->Test())
            c->DispatchOne();
        if (c->HandlerError()->Test() && !e->Test()) *e = *c->HandlerError();
        // Cleared so that the next call on this connection does not report it as its own.
        c->HandlerError()->Clear();
        // The peer's own message is preferred to the connection error, since a peer that refuses
        // may hang up right after it.
        if (c->remoteError.GetSeverity() >= E_FAILED) *e = c->remoteError;
        else if (c->Dropped()) *e = c->GetRecvError()->Test() ? *c->GetRecvError() : *c->GetSendError();
    }
    // Lesser messages leave the connection in use. After a failure it must be null, because the
    // other calls test nothing else to decide whether to connect.
    if (e->GetSeverity() >= E_FAILED) {
        connection.reset();
        service.reset();
        e->Set(MsgDmRemote::Refused);
    }
}

void DmRemoteServer::ResetStats() {
    if (!connection) return;
    connection->lapse = 0;
    connection->rowCount = 0;
    connection->probeCount = 0;
}

bool DmRemoteServer::StatsExceed(int level) const {
    // Either measure alone is enough, the time or the number of rows.
    return connection && (TrackThresholds::Exceeds(level, TM_REMOTE_LAPSE_MS, connection->lapse) ||
                          TrackThresholds::Exceeds(level, TM_REMOTE_ROWS, connection->rowCount));
}

void DmRemoteServer::AppendStats(int level, StrBuf &out) const {
    if (!StatsExceed(level)) return;
    out << "--- rmt " << address << "\n";
    out << "---   lapse ";
    AppendSeconds(out, connection->lapse);
    out << "s\n";
    out << "---   probes+rows " << StrNum(connection->probeCount) << "+" << StrNum(connection->rowCount) << "\n";
}

int64_t DmRemoteServer::RowCount() const { return connection ? connection->rowCount : 0; }

// Sets the fields that describe the calling client to fixed values, with no directory or
// workspace. The connection must exist already.
void DmRemoteServer::Head() {
    connection->SetVar("os", "UNIX");
    connection->SetVar("cwd", "");
    connection->SetVar("client", "");
    connection->SetVar("prog", "q9d");
    connection->SetVar("version", settings.version);
}

void DmRemoteServer::Unicode() {
    // A flag by presence: the value is empty, and a server without unicode sends no variable at
    // all.
    if (unicode) connection->SetVar("unicode", "");
}

// A peer too old for service users, or a server that has none set, gets the plain name "remote".
void DmRemoteServer::SetUserVar() {
    if (settings.serviceUser.Length() && connection->GetPeerLevel() >= ServerLevels::ServiceUser)
        connection->SetVar("user", settings.serviceUser);
    else connection->SetVar("user", "remote");
}

// Sends the variables set so far and handles callbacks until the call is over. A failure reported
// by the peer comes first, then a handler's error, and a lost connection counts only when neither
// was found. The old remoteError is cleared at the start and the handler error at the end, so
// neither carries over into another call.
void DmRemoteServer::Run(const char *func, Error *e) {
    DmRemoteRpc *c = connection.get();
    c->remoteError.Clear();
    SetUserVar();
    c->Invoke(func);
    c->Dispatch();
    if (c->remoteError.GetSeverity() >= E_FAILED) *e = c->remoteError;
    else if (c->HandlerError()->Test()) *e = *c->HandlerError();
    if (c->Dropped() && !e->Test()) *e = c->GetSendError()->Test() ? *c->GetSendError() : *c->GetRecvError();
    c->HandlerError()->Clear();
}

namespace {

// The wait target of one call; cleared when the call ends, so a late
// answer reaches nobody.
struct ReplyScope {
    DmRemoteRpc *c;
    ReplyScope(DmRemoteRpc *conn, StrBuf *reply) : c(conn) {
        c->reply = reply;
        // Without this reset, an earlier call's answer would count as this one's and the real one
        // would be ignored.
        c->replied = false;
    }
    ~ReplyScope() { c->reply = nullptr; }
};

}   // namespace

void DmRemoteServer::Sequence(const StrPtr &counter, int expected, StrBuf &reply, Error *e) {
    reply.Clear();
    if (!connection) ConnectQuiet(e);
    if (!e->Test()) {
        Head();
        connection->SetVar("counter", counter);
        // Zero means that no value is expected, and then none is sent.
        if (expected) connection->SetVar("value", StrNum(expected));
        Unicode();
        connection->SetVar("confirm", "dmr-Sequence");
        // Asks the peer not to request a journal wait; the flag set next makes journalWait return
        // at once should it do so anyway.
        connection->SetVar("noWait", "");
        connection->journalWaitAllowed = 0;
        bool replied;
        {
            ReplyScope scope(connection.get(), &reply);
            Run("rmt-Sequence", e);
            replied = connection->replied;
        }
        if (!e->Test()) {
            // A counter is a decimal number from 1 to 2^31-1.
            const int64_t v = DecimalCounter(reply);
            // No answer and a bad one are told apart. DecimalCounter turns malformed text such as
            // "12a" into 0, which the range test then rejects.
            if (!replied) e->Set(MsgDmRemote::NoAnswer) << "rmt-Sequence";
            else if (v < 1 || v > 2147483647) e->Set(MsgDmRemote::BadAnswer) << "rmt-Sequence" << reply;
        }
    }
    // The reply is emptied on failure, so a rejected value cannot be taken for a counter.
    if (e->Test()) {
        reply.Clear();
        e->Set(MsgDmRemote::CounterFailed) << counter;
    }
}

void DmRemoteServer::DomainAdd(const StrPtr &typeName, const StrPtr &domainName, const StrPtr &domainRec,
                               const std::vector<StrBuf> &views, const std::vector<StrBuf> &changeViews, int replace,
                               Error *e) {
    if (!connection) ConnectQuiet(e);
    // Declared ahead of the ReplyScope, which holds a pointer to it and must end first.
    StrBuf reply;
    if (!e->Test()) {
        Head();
        connection->SetVar("type", typeName);
        Unicode();
        if (replace) connection->SetVar("replace", "");
        connection->SetVar("confirm", "dmr-Sequence");
        connection->SetVar("domainRec", domainRec);
        // Views travel only with the tunable on and at least one line to send. They are numbered
        // from 0 in two separate series, View0, View1 and ChangeView0, ChangeView1, with
        // "setViews" as their flag.
        if (Tunables::Get(TN_SERVER_GLOBAL_CLIENT_VIEWS) && (views.size() || changeViews.size())) {
            connection->SetVar("setViews", "");
            for (size_t i = 0; i < changeViews.size(); i++)
                connection->SetVar(StrOps::Indexed("ChangeView", (int)i), changeViews[i]);
            for (size_t i = 0; i < views.size(); i++) connection->SetVar(StrOps::Indexed("View", (int)i), views[i]);
        }
        connection->SetVar("noWait", "");
        connection->journalWaitAllowed = 0;
        ReplyScope scope(connection.get(), &reply);
        Run("rmt-DomainAdd", e);
        // A name already taken comes back as a normal answer, not as an error, so it is turned
        // into one here.
        if (!e->Test() && reply == "exists") e->Set(MsgDmRemote::DomainExists) << domainName;
    }
    if (e->Test()) e->Set(MsgDmRemote::DomainAddFailed) << domainName;
}

// Works like DomainAdd but sends no "noWait", which leaves the peer free to ask for a journal
// wait.
void DmRemoteServer::DomainDel(const StrPtr &typeName, const StrPtr &domainName, const StrPtr &domainRec, Error *e) {
    if (!connection) ConnectQuiet(e);
    StrBuf reply;
    if (!e->Test()) {
        Head();
        connection->SetVar("type", typeName);
        Unicode();
        connection->SetVar("confirm", "dmr-Sequence");
        connection->SetVar("domainRec", domainRec);
        ReplyScope scope(connection.get(), &reply);
        Run("rmt-DomainDel", e);
        if (!e->Test() && reply == "missing") e->Set(MsgDmRemote::DomainMissing) << domainName;
    }
    if (e->Test()) e->Set(MsgDmRemote::DomainDelFailed) << domainName;
}

// Whether to call the commit server's change registry: 1 yes; 0 when it
// keeps none (older servers, levels 1-36); -1 when it could not be reached
// or named no level.
int DmRemoteServer::ChangeRegistry(Error *e) {
    // Connecting with identify set forces an exchange with the peer, during which its protocol
    // level can arrive before it is read below.
    if (!connection) Connect(1, e);
    if (e->Test()) return -1;
    const int level = connection->GetPeerLevel();
    if (level >= LevelFirst && level < ServerLevels::ChangeRegistry) return 0;
    return level ? 1 : -1;
}

void DmRemoteServer::ChangeAdd(int change, const StrPtr &changeRec, const StrPtr &descRec,
                               const std::vector<StrBuf> &fixRows, int replace, Error *e) {
    const int registry = ChangeRegistry(e);
    // A peer without a registry is no failure: the call ends without an error and nothing is sent.
    if (!registry) return;
    StrBuf reply;
    if (registry > 0) {
        Head();
        Unicode();
        if (replace) connection->SetVar("replace", "");
        connection->SetVar("confirm", "dmr-Sequence");
        connection->SetVar("changeRec", changeRec);
        connection->SetVar("descRec", descRec);
        for (size_t i = 0; i < fixRows.size(); i++) connection->SetVar(StrOps::Indexed("fixRec", (int)i), fixRows[i]);
        ReplyScope scope(connection.get(), &reply);
        Run("rmt-ChangeAdd", e);
        if (!e->Test() && reply == "exists") e->Set(MsgDmRemote::ChangeExists) << change;
    }
    // The result is tested beside the error because a peer that named no level gives -1 with no
    // error set.
    if (e->Test() || registry < 0) e->Set(MsgDmRemote::ChangeAddFailed) << change;
}

void DmRemoteServer::ChangeDel(int change, const StrPtr &changeRec, Error *e) {
    const int registry = ChangeRegistry(e);
    if (!registry) return;
    StrBuf reply;
    if (registry > 0) {
        Head();
        Unicode();
        connection->SetVar("confirm", "dmr-Sequence");
        connection->SetVar("changeRec", changeRec);
        // Unlike ChangeAdd, a deletion does not wait for the local journal to catch up.
        connection->SetVar("noWait", "");
        connection->journalWaitAllowed = 0;
        ReplyScope scope(connection.get(), &reply);
        Run("rmt-ChangeDel", e);
        if (!e->Test() && reply == "missing") e->Set(MsgDmRemote::ChangeMissing) << change;
    }
    if (e->Test() || registry < 0) e->Set(MsgDmRemote::ChangeDelFailed) << change;
}

void DmRemoteServer::ExclLock(const std::vector<StrBuf> &files, const StrPtr &user, const StrPtr &client, int mode,
                              int release, Error *e) {
    // Bit 2 of mode needs a peer of a certain level, so a new connection is then made with the
    // identifying exchange, ahead of the level check below.
    if (!connection) Connect((mode & 2) ? 1 : 0, e);
    if (e->Test()) {
        e->Set(MsgDmRemote::ExclusiveFailed);
        return;
    }
    if ((mode & 2) && connection->GetPeerLevel() < ServerLevels::RemoteShelves) {
        e->Set(MsgDmRemote::TooOld);
        return;
    }
    Head();
    connection->SetVar("userName", user);
    connection->SetVar("clientName", client);
    if (mode & 2) connection->SetVar("do", "dvcs");
    Unicode();
    connection->SetVar("forceWait", "");
    connection->SetVar("confirm", "dmr-Sequence");
    for (size_t i = 0; i < files.size(); i++) connection->SetVar(StrOps::Indexed("depotFile", (int)i), files[i]);
    StrBuf reply;
    // The reply text is not examined, so the caller learns the outcome from e alone.
    ReplyScope scope(connection.get(), &reply);
    Run(release ? "rmt-ExclUnLock" : "rmt-ExclLock", e);
}

void DmRemoteServer::GlobalUnlock(const std::vector<GlobalRow> &rows, const StrPtr &user, const StrPtr &client,
                                  Error *e) {
    // Nothing to release: not even a connection.
    if (rows.empty()) return;
    if (!connection) ConnectQuiet(e);
    if (e->Test()) {
        e->Set(MsgDmRemote::GlobalLockFailed);
        return;
    }
    Head();
    connection->SetVar("userName", user);
    connection->SetVar("clientName", client);
    Unicode();
    connection->SetVar("forceWait", "");
    connection->SetVar("confirm", "dmr-Sequence");
    // The four variables of one number belong together: depotFile3, clientFile3, change3 and
    // digest3 describe rows[3].
    for (size_t i = 0; i < rows.size(); i++) {
        const int n = (int)i;
        connection->SetVar(StrOps::Indexed("depotFile", n), rows[i].depotFile);
        connection->SetVar(StrOps::Indexed("clientFile", n), rows[i].clientFile);
        connection->SetVar(StrOps::Indexed("change", n), StrNum(rows[i].change));
        connection->SetVar(StrOps::Indexed("digest", n), rows[i].digest);
    }
    StrBuf reply;
    ReplyScope scope(connection.get(), &reply);
    Run("rmt-GlobalUnlock", e);
}

// Makes a request that waits for nothing, sent under the service user's name, so that the peer can
// challenge for the ticket. Success is remembered until Connect makes a new connection, and Auth
// therefore does this once for each connection.
void DmRemoteServer::Prove(Error *e) {
    Head();
    connection->SetVar("noWait", "");
    connection->journalWaitAllowed = 0;
    Run("rmt-JournalWait", e);
    proved = !e->Test();
}

void DmRemoteServer::Auth(const StrPtr &user, const StrPtr &peer, const StrPtr &client, const StrPtr &app, int use,
                          AuthAnswer &out, Error *e) {
    if (!connection) ConnectQuiet(e);
    // The peer tells what it knows of a user only to a server that proved
    // itself on the connection.
    if (!e->Test() && !proved) Prove(e);
    if (!e->Test()) {
        DmRemoteRpc *c = connection.get();
        // The end user, not the service user: this call asks about them.
        c->SetVar("user", user);
        c->SetVar("peer", peer);
        c->SetVar("client", client);
        c->SetVar("getFlag", use ? "use" : "check");
        c->SetVar("confirm", "dmr-Auth");
        c->SetVar("app", app);
        Unicode();
        c->auth = &out;
        c->replied = false;
        c->minTextLevel = ServerLevels::AuthText;
        c->remoteError.Clear();
        // Invoked here and not through Run, which would overwrite the user just set with the
        // service user. The steps around it, clearing the old error and ranking the new ones,
        // therefore repeat what Run does.
        c->Invoke("rmt-Auth");
        c->Dispatch();
        // Both are put back before the errors are looked at, so later calls find the default level
        // and a late answer finds no target.
        c->minTextLevel = LevelFirst;
        c->auth = nullptr;
        if (c->remoteError.GetSeverity() >= E_FAILED) *e = c->remoteError;
        else if (c->HandlerError()->Test()) *e = *c->HandlerError();
        if (c->Dropped() && !e->Test()) *e = c->GetSendError()->Test() ? *c->GetSendError() : *c->GetRecvError();
        c->HandlerError()->Clear();
        if (!e->Test() && !c->replied) e->Set(MsgDmRemote::NoAnswer) << "rmt-Auth";
        // The ticket row must be the one asked for.
        if (!e->Test() && !out.ticket.UTuser.IsEmpty() &&
            (StrPtr::SCompare(out.ticket.UTuser, user) || StrPtr::SCompare(out.ticket.UThost, peer)))
            e->Set(MsgDmRemote::BadAnswer) << "dmr-Auth" << out.ticket.UTuser;
    }
    // The answer may be partly filled at this point, so callers must look at e before they use it.
    if (e->Test()) e->Set(MsgDmRemote::AuthAccess);
}

void DmRemoteServer::JournalWait(Error *e) {
    if (!connection) ConnectQuiet(e);
    // Only a failed connection is reported as JournalWaitFailed; an error from Run goes back as it
    // is.
    if (e->Test()) {
        e->Set(MsgDmRemote::JournalWaitFailed);
        return;
    }
    Head();
    connection->SetVar("forceWait", "");
    Run("rmt-JournalWait", e);
}

int DmRemoteServer::DbPipe(const StrPtr &tableName, const DbTableDesc *desc, int remoteRange, int dirs,
                           const std::vector<StrBuf> *mapLines, const void *key, DbArray *batch, Error *e) {
    if (!connection) ConnectQuiet(e);
    if (!e->Test()) {
        DmRemoteRpc *c = connection.get();
        // The key travels in the version 0 layout, or in the current one if the table has no
        // version 0. Rows are read the same way until the answer names another version; the
        // "version" variable below tells the peer the current one.
        const DbSchema *v0 = DbSchema::FindVersion(desc->layout, 0);
        if (!v0) v0 = desc->layout;
        c->table = desc;
        c->rows = batch;
        c->rowVersion = v0;
        StrBuf words;
        v0->ExportFields(key, words);
        c->SetVar("keyVal", words);
        c->SetVar("os", "UNIX");
        c->SetVar("cwd", "");
        c->SetVar("client", "");
        c->SetVar("table", tableName);
        c->SetVar("confirm", "dmr-DbPipe");
        c->SetVar("version", StrNum(desc->layout->Version()));
        Unicode();
        if (dirs) c->SetVar("remoteFunc", "dirs");
        if (remoteRange) c->SetVar("remoteRange", StrNum(remoteRange));
        if (mapLines) {
            // Counts the lines sent, not those in the map, so the numbering has no gap: of a, -b,
            // c the peer gets remoteMap0 = a and remoteMap1 = c. Since exclusions stay behind, the
            // answer can hold rows that the map leaves out.
            int n = 0;
            for (const StrBuf &line : *mapLines) {
                if (line.Length() && line[0] == '-') continue;
                c->SetVar(StrOps::Indexed("remoteMap", n++), line);
            }
        }
        Timer timer;
        timer.Start();
        Run("rmt-DbPipe", e);
        // Added up, because one query may take several requests; ResetStats starts it again.
        c->lapse += (int)timer.Time();
        // A row that arrives after this is refused by dmrDbPipe as out of order.
        c->rows = nullptr;
        c->table = nullptr;
        if (!e->Test()) {
            // Read only after the request, when the peer's protocol is known even on a new
            // connection.
            peerAbove7 = c->GetPeerLevel() >= ServerLevels::MixedCaseRules;
            // Old servers cannot mix the case rules of the two systems.
            if (!peerAbove7 && c->peerNoCase != (settings.noCase ? 1 : 0)) e->Set(MsgDmRemote::CaseMismatch);
        }
    }
    // Rows received before the failure may still be in batch, so callers must go by the 0 returned
    // and not by the batch.
    if (e->Test()) {
        const ErrorId *first = e->GetId(0);
        // When the first error is the configured "password unset" one, the peer's text about the
        // service user is replaced by a plain refusal.
        if (connection && settings.serviceUser.Length() && settings.passwordUnset && first &&
            first->Is(*settings.passwordUnset)) {
            e->Clear();
            e->Set(MsgDmRemote::Refused);
        }
        e->Set(MsgDmRemote::DbAccess) << name;
        return 0;
    }
    return batch->Count();
}

void DmRemoteServer::FileFetch(const StrPtr &lbrFile, const StrPtr &lbrRev, const StrPtr &lbrType,
                               const StrPtr &depotFile, FileSys *target, Error *e) {
    if (!connection) ConnectQuiet(e);
    if (!e->Test()) {
        DmRemoteRpc *c = connection.get();
        c->SetVar("os", "UNIX");
        c->SetVar("cwd", "");
        c->SetVar("client", "");
        c->SetVar("lbrFile", lbrFile);
        c->SetVar("lbrRev", lbrRev);
        c->SetVar("lbrType", lbrType);
        c->SetVar("depotFile", depotFile);
        c->SetVar("confirm", "dmr-FileFetch");
        Unicode();
        // This call does not go through Run, so it has to set the user itself.
        SetUserVar();
        c->Invoke("rmt-FileFetch");
        target->Open(FOM_WRITE, e);
        if (!e->Test()) {
            // The request is already out, but no callback is handled before Dispatch, so the file
            // is in place when the first piece is taken.
            c->fetchFile = target;
            c->remoteError.Clear();
            c->Dispatch();
            c->fetchFile = nullptr;
            // Kept apart so that it cannot hide the cause of a failed transfer. It is reported
            // when all else went well, because a close that fails can mean that not all data
            // reached the file.
            Error close;
            target->Close(&close);
            if (c->remoteError.GetSeverity() >= E_FAILED) *e = c->remoteError;
            else if (c->HandlerError()->Test()) *e = *c->HandlerError();
            if (c->Dropped() && !e->Test()) *e = c->GetSendError()->Test() ? *c->GetSendError() : *c->GetRecvError();
            c->HandlerError()->Clear();
            if (!e->Test() && close.Test()) *e = close;
        }
    }
    if (e->Test()) e->Set(MsgDmRemote::ArchiveAccess) << name;
}

// Answers a challenge with a digest made from the ticket. The peer names in "confirm" the function
// that is to receive it. Without a ticket for that server address and user, the answer goes out
// empty and the decision is left to the peer.
void DmAnswerTicketChallenge(Rpc *r, const StrPtr &ticketFile, const StrPtr &serviceUser, Error *e) {
    StrPtr *addr = r->GetVar("serverAddress", e);
    StrPtr *confirm = addr ? r->GetVar("confirm", e) : nullptr;
    StrPtr *token = confirm ? r->GetVar("token", e) : nullptr;
    if (e->Test() || !token) return;
    // Copies, so that the variables set below cannot disturb the received values while they are
    // still needed.
    const StrBuf serverAddress(*addr), func(*confirm), challenge(*token);
    StrBuf path;
    if (ticketFile.Length()) path.Set(ticketFile);
    else HomeFiles::TicketFile(&path);
    TicketFile tickets(path);
    const StrPtr *ticket = tickets.GetTicket(serverAddress, serviceUser);
    StrBuf answer;
    if (ticket) {
        // The digest covers the peer's token and then the ticket, in that order, so a new token
        // gives a different answer.
        MD5 m;
        m.Update(challenge);
        m.Update(*ticket);
        m.Final(answer);
        StrBuf peer;
        r->GetPeerAddress(0, peer);
        // When the peer's address is known, the first digest and that address are hashed once
        // more, which ties the answer to the address. It is sent along as "daddr" so that the peer
        // can repeat the calculation.
        if (peer.Length()) {
            MD5 m2;
            m2.Update(answer);
            m2.Update(peer);
            answer.Clear();
            m2.Final(answer);
            r->SetVar("daddr", peer);
        }
    }
    r->SetVar("token", answer);
    r->Invoke(func.Text());
}
