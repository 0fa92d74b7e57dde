// DmRemoteServer: this server as a client of another server for one short
// question in the middle of a command (a counter value, a registration on
// the commit server, a lock, rows or an archive of a remote depot). Each
// call connects when there is no connection, sends one "rmt-" function and
// dispatches the answer ("dmr-" callbacks and the standard client ones)
// until the other server releases it. The connection lasts as long as the
// object; "release2" ends it.
//
// Every answer is checked before it is used: a counter value must be a
// decimal number up to 2^31-1, a row must parse in the layout it names, a
// reply goes only to the call that is waiting for it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/keepalive.h"
#include "dm/remote/dmremote.h"
#include "rpc/rpc.h"
#include "schema/dmrrows.h"
#include "schema/vocabserver.h"
#include "support/strbuf.h"

class Dm;
class DmRemoteRpc;

// What a remote call needs of the server's settings, copied when the
// object is made (the data manager does not see the settings).
struct DmRemoteSettings {
    StrBuf serviceUser;   // "serviceUser"
    StrBuf ticketFile;    // "Q9TICKETS"; empty: the default ticket file
    StrBuf trustFile;     // the trust file for TLS peers
    StrBuf serverId;
    SvcMask services;
    StrBuf version;        // release/platform/build
    bool noCase = false;   // this server ignores the case of names
    // The gate's "password invalid or unset": a table request the peer
    // refuses with it is told as a refusal of the service user.
    const ErrorId *passwordUnset = nullptr;
};

class DmRemoteServer : public RemoteServer {
public:
    // name is for messages (a remote depot, "authServer" or empty);
    // address is the other server's port string. dm may be null.
    DmRemoteServer(const StrPtr &name, const StrPtr &address, int unicode, const DmRemoteSettings &settings, Dm *dm);
    ~DmRemoteServer() override;
    DmRemoteServer(const DmRemoteServer &) = delete;
    DmRemoteServer &operator=(const DmRemoteServer &) = delete;

    // identify: introduce this server ("rmt-ServerID") even without a
    // service user.
    void Connect(int identify, Error *e);
    void ConnectQuiet(Error *e) { Connect(0, e); }
    bool IsConnected() const { return connection != nullptr; }
    // The calling command's keep-alive: the peer's "journalWait" ends
    // when the command should stop (its client gone, a monitor terminate),
    // as this server's journal may never reach the peer's position (its
    // pull stopped or dead). It stays the caller's.
    void SetKeepAlive(DbKeepAlive *k) { keepAlive = k; }
    int PeerLevel() const;
    bool PeerIsCaseInsensitive() const;

    // --- The calls ----------------------------------------------------
    void FileFetch(const StrPtr &lbrFile, const StrPtr &lbrRev, const StrPtr &lbrType, const StrPtr &depotFile,
                   FileSys *target, Error *e) override;
    int DbPipe(const StrPtr &table, const DbTableDesc *desc, int remoteRange, int dirs,
               const std::vector<StrBuf> *mapLines, const void *key, DbArray *batch, Error *e) override;
    bool AnswersComplete() const override { return peerAbove7; }
    bool IgnoresCase() const override { return PeerIsCaseInsensitive(); }

    // The counter's new value on the other server, as the decimal text it
    // sent (already checked: 1 to 2^31-1). expected 0: just the next one.
    void Sequence(const StrPtr &counter, int expected, StrBuf &reply, Error *e);
    // A client, label or stream registered on the commit server. typeName
    // is the domain type's name, domainRec the packed row, the views their
    // rows as text words (view lines other than "$" and "@" ones, and the
    // "@" lines of the change view, already picked by the caller).
    void DomainAdd(const StrPtr &typeName, const StrPtr &domainName, const StrPtr &domainRec,
                   const std::vector<StrBuf> &views, const std::vector<StrBuf> &changeViews, int replace, Error *e);
    void DomainDel(const StrPtr &typeName, const StrPtr &domainName, const StrPtr &domainRec, Error *e);
    // A change copied to or deleted from the commit server; the rows are
    // packed, the fix rows text words.
    void ChangeAdd(int change, const StrPtr &changeRec, const StrPtr &descRec, const std::vector<StrBuf> &fixRows,
                   int replace, Error *e);
    void ChangeDel(int change, const StrPtr &changeRec, Error *e);
    // Exclusive locks of depot files taken (or released) on the commit
    // server; mode bit 2: for a distributed-versioning caller.
    void ExclLock(const std::vector<StrBuf> &depotFiles, const StrPtr &user, const StrPtr &client, int mode,
                  int release, Error *e);
    // One global lock release per opened file.
    struct GlobalRow {
        StrBuf depotFile, clientFile;
        int change = 0;
        StrBuf digest;   // 32 hexadecimal digits
    };
    void GlobalUnlock(const std::vector<GlobalRow> &rows, const StrPtr &user, const StrPtr &client, Error *e);
    void JournalWait(Error *e);

    // What a central authorization server says of a user: the challenge
    // and proofs, the ticket time left, the user's type, method and job
    // view, and its group, protection and ticket rows. The row arrays
    // are the caller's (group and protection layouts); rows are appended.
    struct AuthAnswer {
        StrBuf challenge;       // "token0"
        StrBuf passwordProof;   // "token1"
        StrBuf ticket1, ticket2, ticket3;
        int64_t ticketTimeLeft = 0;   // "ticketx"
        StrBuf serverAddress;
        int strength = 0;
        StrBuf jobView;
        StrBuf userType;   // empty when not sent
        int authMethod = 0;
        bool hasAuthMethod = false;
        DbArray *groups = nullptr;
        DbArray *protects = nullptr;
        DmrTicket ticket;
    };
    // use: the user is to be validated there ("getFlag" "use"), else only
    // looked up ("check").
    void Auth(const StrPtr &user, const StrPtr &peer, const StrPtr &client, const StrPtr &app, int use, AuthAnswer &out,
              Error *e);

    // Milliseconds spent in table requests, rows and answers received;
    // whether they reach the track thresholds of a level, and their lines
    // of the track report.
    void ResetStats() override;
    bool StatsExceed(int level) const override;
    void AppendStats(int level, StrBuf &out) const override;
    int64_t RowCount() const;

private:
    int ChangeRegistry(Error *e);
    // Invokes func (with "user" set last), dispatches until released and
    // collects the peer's and the connection's errors.
    void Run(const char *func, Error *e);
    void Head();
    void SetUserVar();
    void Unicode();
    // A call of this server's own, which its service user passes the
    // peer's gate with: calls it makes for a user follow on the connection.
    void Prove(Error *e);

    StrBuf name, address;
    int unicode;
    DmRemoteSettings settings;
    Dm *dm;
    DbKeepAlive *keepAlive = nullptr;
    bool peerAbove7 = false;
    bool proved = false;
    std::unique_ptr<RpcService> service;
    std::unique_ptr<DmRemoteRpc> connection;
};

// Answers a peer's "client-Crypto" ticket challenge on connection r: the
// proof made from the ticket stored for the peer's address and the user
// (in ticketFile, or the default ticket file when empty), bound to the
// peer's address when known; an empty proof without a ticket. The ticket
// itself never goes out.
void DmAnswerTicketChallenge(Rpc *r, const StrPtr &ticketFile, const StrPtr &serviceUser, Error *e);
