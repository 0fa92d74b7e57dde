// The request handler's connection to its master ("Q9TARGET"): a replica
// relays a client's whole command, or one request made for it, and every
// answer of the master back to the client.
//
// The relay passes the master's messages on unchanged, except:
//   - "client-Message": an informational message or warning goes to the
//     client at once; a failure is held until the next message (or the end
//     of the exchange), so that it is never lost and never overtaken, and
//     marks the exchange as failed;
//   - "journalWait": the position the master's change reached; kept for
//     the client's "deferredWait" when it asked for that, else this server
//     waits until its own journal has come that far (unless the command
//     never waits, or the master said "noWait");
//   - "client-Crypto": answered through the client, with this hop vouched
//     for by the service user's ticket for the master's address.
//
// A plain connection (kind 0) also fetches archives this server lacks:
// the master sends the revision's content ("dmr-FileFetch") and commits
// it ("dmr-FileSave"), and it is checked in to this server's archive.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class LbrDoneBatch;
class LbrRcsKeptTexts;
class LbrStatus;
struct LbrStatusEntry;
class Rh;
class Rpc;
class RpcForward;
class RpcService;
class StrDict;
class RhMasterRpc;

// Handlers of the relayed "client-Message" and "journalWait", for any
// connection that forwards for a client: the connection's own held
// failure and the client's handler are what they work on.
struct RhRelayState {
    Rh *client = nullptr;
    Error held;                    // a failure not yet passed on
    bool relayedFailure = false;   // a failure came during the exchange
    // The messages relayed during the exchange, by their unique codes
    // (the outcome of a request whose answer may end in a failure after
    // the work was done): one bit a code, whatever the master sends.
    std::bitset<1 << 16> relayedCodes;
    // Pass the held failure to the client (true), or leave it for the
    // caller to take (false: the login code reports it itself).
    bool passHeldAtEnd = true;
    // Waits are the caller's to skip (a forwarded login never waits).
    bool noJournalWait = false;
};
void RhRelayClientMessage(Rpc *from, RhRelayState &st, Error *e);
void RhRelayJournalWait(Rpc *from, RhRelayState &st, Error *e);
// Sends the held failure to the client (in the form of its level).
void RhRelayFlushHeld(RhRelayState &st);

class JournalCopier;
class JournalPuller;

// What "rmt-JournalPos" answers: a journal's size, and the last durable
// position (LEOF) at most that far.
struct JournalSizeReply {
    int journal = 0;
    int64_t sequence = -1;
    int leofJournal = 0;
    int64_t leofSequence = -1;
};

class RhMasterConnection {
public:
    // kind 1 speaks for the client (its protocol values go along); kind 0
    // is a plain replica connection.
    RhMasterConnection(Rh *rh, int kind);
    ~RhMasterConnection();
    RhMasterConnection(const RhMasterConnection &) = delete;
    RhMasterConnection &operator=(const RhMasterConnection &) = delete;

    int Kind() const { return kind; }
    // The protocol level the master announced, 0 before a connection.
    int PeerLevel() const;
    // Opens the connection when there is none (handshake, trust check of
    // the master's key); a broken one is dropped with its failure.
    void Connect(Error *e);
    // Relays one command: vars (their "func" is the function) or, without
    // them, the client's current message. Unless continueHere, the
    // client's command ends here once the master released it.
    void Forward(StrDict *vars, bool continueHere, bool noJournalWait, Error *e);
    bool RelayedFailure() const;
    // Whether the master sent this message during the last exchange.
    bool Relayed(const ErrorId &id) const;
    // Moves out the shelf journal text the master sent ("rpl-ShelfXfer").
    void TakeShelfData(StrBuf &out);
    // Fetches one archive revision (librarian type as the revision row
    // has it) into this server's archives; a failure leaves nothing
    // checked in. digest: 32 hex digits to check the content by, or empty;
    // size: the content's size in bytes, or -1 when unknown. With into, the
    // archive is checked into its flush batch, and a compressed copy's
    // size is left to its check after the flush.
    void FetchFile(const StrPtr &file, const StrPtr &rev, int type, const StrPtr &digest, Error *e, int64_t size = -1,
                   LbrDoneBatch *into = nullptr);
    // Fetches the archives of several transfer rows in one request
    // ("rmt-FileFetchMulti"). The files go into one flush batch, and their
    // outcomes are recorded in their rows of status once it made them
    // durable; a row the master never sent, or never asked for when the
    // master could not be reached, is recorded as failed. Fewer files
    // saved than asked for fails, naming the first file not saved. A row
    // whose archive cannot be named here is not asked for: it fails with
    // its own message. With into, the files and outcomes join that batch
    // instead, for its owner to finish (with its own check).
    void FetchFiles(const std::vector<LbrStatusEntry> &rows, LbrStatus *status, Error *e, LbrDoneBatch *into = nullptr);
    // Whether a row's archive needs a request of its own (FetchFile): a
    // graph depot's raw object, or any archive while a transfer service
    // may move it.
    bool FetchesAlone(const LbrStatusEntry &row);
    // The check of a fetched archive that reads it in place: a compressed
    // copy's size against the row's.
    void CheckStored(const LbrStatusEntry &row, Error *e);
    // Nothing more to fetch for now: the texts kept from the last
    // archive's check-ins for the next batch of it go.
    void Idle();
    // What the check-ins of this connection's fetches keep of the last
    // archive they wrote; null before a connection.
    const LbrRcsKeptTexts *Kept() const;
    // One "rmt-Journal" exchange with the request's variables; the
    // master's chunks go to the puller.
    void PullJournal(const StrDict &request, JournalPuller *puller, Error *e);
    // The same request in copy mode: the chunks go to the copier.
    void CopyJournal(const StrDict &request, JournalCopier *copier, Error *e);
    // The size of the master's journal (0: its current one).
    void JournalPos(int journal, const StrPtr *file, JournalSizeReply &out, Error *e);
    // The identity round trip: whether the master's level reaches minimum.
    bool SendServerID(int minimum, Error *e);
    // Whether the master has an archive revision; true when it could not
    // be asked (e says why).
    bool FileExists(const StrPtr &file, const StrPtr &rev, const StrPtr &type, Error *e);
    // Talk to this address instead of "Q9TARGET" (before the first call).
    void SetTarget(const StrPtr &address) { target.Set(address); }

private:
    // Connected (null with e set), compressing from now on when
    // "rpl.compress" is one of the modes this kind of request compresses
    // under.
    RhMasterRpc *Ready(std::initializer_list<int> modes, Error *e);
    // Drops a connection that failed to send, or to receive with nothing
    // awaiting acknowledgement, with its failure in e; true when dropped.
    bool DropIfBroken(Error *e);
    void JournalRequest(const StrDict &request, JournalPuller *puller, JournalCopier *copier, Error *e);

    Rh *rh;
    int kind;
    bool compressed = false;
    StrBuf target;
    std::unique_ptr<RpcService> service;
    std::unique_ptr<RhMasterRpc> connection;
};
