// Offline repairs of stored data, one per fault of an earlier release or
// per index that other tables imply. Each takes every lock it needs at
// once and changes rows through the tables' own put and delete, so every
// change is journalled. Progress goes to standard output.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DbEnv;

struct MsgDmRepair {
    // clang-format off
    static constexpr ErrorId Usage18362 = {ErrorOf(MsgGroup::Dm, 738, E_FAILED, EV_NONE, 0),
        "Usage: q9d -xf 18362 \"runcommand %%args%%\""};
    static constexpr ErrorId Usage12904 = {ErrorOf(MsgGroup::Dm, 739, E_FAILED, EV_NONE, 0),
        "Usage: q9d -xf 12904"};
    static constexpr ErrorId Usage4164 = {ErrorOf(MsgGroup::Dm, 740, E_FAILED, EV_NONE, 0),
        "Usage: q9d -xf 4164"};
    static constexpr ErrorId Usage3104 = {ErrorOf(MsgGroup::Dm, 741, E_FAILED, EV_NONE, 0),
        "Usage: q9d -xf 3104 change"};
    static constexpr ErrorId Usage48959 = {ErrorOf(MsgGroup::Dm, 742, E_FAILED, EV_NONE, 0),
        "Usage: q9d -xf 48959 user"};
    static constexpr ErrorId UsageIdentity = {ErrorOf(MsgGroup::Dm, 743, E_FAILED, EV_NONE, 0),
        "Syntax: -xf update.change.identity <//depot/path/...>\n"};
    static constexpr ErrorId IdentityUnset = {ErrorOf(MsgGroup::Dm, 744, E_FAILED, EV_NONE, 0),
        "submit.identity unset or unsupported\n"};
    static constexpr ErrorId NoServerId = {ErrorOf(MsgGroup::Dm, 745, E_FAILED, EV_NONE, 0),
        "Server does not have a ServerID\n"};
    static constexpr ErrorId BadDigest = {ErrorOf(MsgGroup::Dm, 746, E_FAILED, EV_USAGE, 1),
        "Invalid digest string '%digest%'"};
    static constexpr ErrorId BadSize = {ErrorOf(MsgGroup::Dm, 751, E_FAILED, EV_USAGE, 1),
        "Invalid size '%size%'"};
    static constexpr ErrorId RenameTaken = {ErrorOf(MsgGroup::Dm, 747, E_FAILED, EV_ILLEGAL, 2),
        "Client '%client%' cannot be renamed to '%newName%': that name is already taken; nothing renamed."};
    static constexpr ErrorId NoTargetRev = {ErrorOf(MsgGroup::Dm, 748, E_WARN, EV_NONE, 2),
        "No target rev for %toFile%%toRev%\n"};
    static constexpr ErrorId NoSourceRev = {ErrorOf(MsgGroup::Dm, 749, E_WARN, EV_NONE, 2),
        "No source rev for %fromFile%%fromRev%\n"};
    static constexpr ErrorId Injected = {ErrorOf(MsgGroup::Dm, 750, E_FAILED, EV_FAULT, 1),
        "Repair stopped by a fault injected after %count% changes."};
    // clang-format on
};

// A failure injected into a repair's writes (tests): the write after
// `after` changes fails.
struct DmRepairFault {
    int after = -1;
    int done = 0;
    // True (e set) when this write is to fail.
    bool Hit(Error *e) {
        if (after < 0 || done++ < after) return false;
        e->Set(MsgDmRepair::Injected) << after;
        return true;
    }
};

// "18362": the command of the external authentication triggers.
void RepairAuthTriggers(DbEnv *env, int argc, const StrPtr *argv, Error *e);
// "4164": lazy copies pointed at their source's archive.
void RepairCopiedArchives(DbEnv *env, int argc, Error *e);
// "3104": the kind of reverse integration records from a change on.
void RepairReverseIntegs(DbEnv *env, int argc, const StrPtr *argv, Error *e);
// "857": "tiny.db" written to standard output as a checkpoint, or
// restored from the file argv[1].
void RepairTinyDb(int argc, const StrPtr *argv, Error *e);
// "71819": versioned character sets that are not needed or not valid.
void RepairCharsets(DbEnv *env, Error *e);
// "12904": client names with "/" get "_" instead, in every table that
// holds them; refused as a whole when a new name is taken.
void RepairClientSlashes(DbEnv *env, int argc, Error *e, DmRepairFault *fault = nullptr);
// "925": db.locks made to agree with db.working.
void RepairLocks(DbEnv *env, Error *e);
// "43361": the missing have rows of opened files.
void RepairMissingHave(DbEnv *env, Error *e);
// "48959": a user's second-factor flag cleared.
void RepairSecondFactor(DbEnv *env, int argc, const StrPtr *argv, Error *e);
// "57689": every stream's time column set to now.
void RepairStreamTimes(DbEnv *env, Error *e);
// "index.domain.owner": the word index of domain owners.
void RepairDomainOwnerIndex(DbEnv *env, Error *e);
// "66266": every stream template's change counter one higher. No row is
// deleted before its successor is written.
void RepairTemplateCounters(DbEnv *env, Error *e, DmRepairFault *fault = nullptr);
// "71917": shelved changes of local clients promoted on a distributed
// master.
void RepairPromoteShelves(DbEnv *env, const StrPtr &serverId, Error *e);
// "update.rev.digest": argv file#rev, digest, size.
void RepairRevDigest(DbEnv *env, int argc, const StrPtr *argv, Error *e);
// "update.change.identity": identity is the "submit.identity" setting.
void RepairChangeIdentity(DbEnv *env, const StrPtr &identity, const StrPtr &serverId, int argc, const StrPtr *argv,
                          Error *e);
