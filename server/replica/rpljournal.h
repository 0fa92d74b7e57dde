// The replica's half of the journal exchange: what a pull asks the master
// for, and what it does with each chunk the master sends back
// ("rpl-JournalXfer"): the chunk's digest, token and number are checked,
// chunks are gathered until one ends a transaction, then the transactions
// are replayed into this server's tables through the replica's hooks and
// the applied position is written to the state file.
#pragma once

#include <cstdint>

#include "db/journalpos.h"
#include "support/error.h"
#include "support/strbuf.h"

class Rh;
class Rpc;

struct MsgRplPull {
    // clang-format off
    static constexpr ErrorId ChunkOutOfOrder = {ErrorOf(MsgGroup::Replica, 210, E_FAILED, EV_FAULT, 3),
        "Journal data arrived out of order: expected chunk %expected% of token %token%, got %received%."};
    static constexpr ErrorId Corrupted = {ErrorOf(MsgGroup::Replica, 211, E_FAILED, EV_CLIENT, 3),
        "%clientFile% corrupted during transfer %clientDigest% vs %serverDigest%"};
    static constexpr ErrorId AlreadyRunning = {ErrorOf(MsgGroup::Replica, 212, E_FAILED, EV_ADMIN, 1),
        "A %cmd% command is already running in this server."};
    static constexpr ErrorId NotReplica = {ErrorOf(MsgGroup::Replica, 213, E_FAILED, EV_ADMIN, 0),
        "Pull only allowed on replica servers."};
    static constexpr ErrorId CounterMismatch = {ErrorOf(MsgGroup::Replica, 215, E_WARN, EV_FAULT, 2),
        "Journal Counter Rotation Mismatch counter %counter% should be %journal%"};
    static constexpr ErrorId PullUsage = {ErrorOf(MsgGroup::Replica, 214, E_FAILED, EV_USAGE, 0),
        "Usage: %'pull [ -b backoff ] [ -i seconds | -I milliseconds ] [ -J prefix ]'%"};
    // clang-format on
};

class JournalPuller {
public:
    explicit JournalPuller(Rh *handler) : rh(handler) {}
    // A new exchange from the applied position.
    void Begin(const JournalPos &from);
    // One message of the master.
    void Message(Rpc *from);
    // The first failure of the exchange (later messages changed nothing).
    const Error &Failure() const { return failure; }
    const JournalPos &Applied() const { return applied; }

private:
    void Chunk(Rpc *from);
    void Rotated(Rpc *from);
    void Fail(Error &e);

    Rh *rh;
    JournalPos applied;
    int64_t token = 0;
    int sequence = 1;
    StrBuf pending;   // chunks since the last transaction end
    Error failure;
};
