// The database conversion steps: one operation per upgrade level, in the
// order the upgrade driver runs them, and the two conversions a server
// makes when it becomes a commit server.
//
// The step at index L of the table takes a database from level L to
// level L+1; the rows without a name are levels that pass without work.
// Every step takes its own locks, stops at the first failure with it in
// the Error and prints nothing. Steps that move rows write each copy
// before they delete its source, so a failed step run again continues
// with what is left.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class ServerSettings;
struct DmrLdap;

// Messages of the conversion steps.
struct MsgDmUpgrade {
    // clang-format off
    static constexpr ErrorId LdapDirPerms = {ErrorOf(6, 176, E_FATAL, EV_FAULT, 0),
        "LDAP configuration directory must have 700 permissions."};
    static constexpr ErrorId RepoRenameFailed = {ErrorOf(6, 177, E_INFO, EV_NONE, 1),
        "Failed to rename archive for repo %repo%."};
    static constexpr ErrorId BadProgress = {ErrorOf(6, 178, E_FAILED, EV_FAULT, 1),
        "Upgrade progress record '%counter%' is damaged."};
    static constexpr ErrorId CantMapArchive = {ErrorOf(6, 179, E_FAILED, EV_UNKNOWN, 1),
        "Can't map %lbrFile% to archive!"};
    // clang-format on
};

// What the steps need from outside the data manager: the server root
// (for "tiny.db" and the "ldap" directory), the clock, and the services of
// other parts of the server that a step uses. The server makes one from
// its settings; tests override what they need.
class DmUpgradeEnv {
public:
    explicit DmUpgradeEnv(const StrPtr &root, ServerSettings *settings = nullptr);
    virtual ~DmUpgradeEnv();
    DmUpgradeEnv(const DmUpgradeEnv &) = delete;
    DmUpgradeEnv &operator=(const DmUpgradeEnv &) = delete;

    const StrPtr &Root() const { return rootDir; }
    ServerSettings *Settings() const { return serverSettings; }

    virtual int64_t Now();
    // The archive directory of a repository's depot path ("//repo/x.git").
    // False with e set when the path cannot be mapped. By default the
    // depot's map, under the archive root given at construction (the
    // server root when none was given).
    virtual bool MapArchive(Dm &dm, const StrPtr &depotPath, StrBuf &path, Error *e);
    void SetArchiveRoot(const StrPtr &dir) { archiveDir.Set(dir); }
    // One LDAP configuration from its old configuration file; false when
    // the file cannot be read as one (the step then skips it).
    virtual bool LoadLdapSpec(const StrPtr &path, const StrPtr &name, DmrLdap &row);

private:
    StrBuf rootDir;
    StrBuf archiveDir;
    ServerSettings *serverSettings;
};

using DmUpgradeOp = void (*)(Dm &dm, DmUpgradeEnv &env, Error *e);

struct DmUpgradeStep {
    const char *name;   // null: the level passes without work
    DmUpgradeOp op;
    const char *description;   // the line printed when it runs
};

// The server's own level: the number of rows of the step table.
constexpr int DmUpgradeTopLevel = 28;

// The step table, DmUpgradeTopLevel rows in level order.
const DmUpgradeStep *DmUpgradeSteps();

// The database's level: the counter "upgrade" read as a leading decimal
// number (absent or not starting with a digit: 0). Takes its own read
// lock on db.counters; on failure 0 with e set.
int DmUpgradeLevel(Dm &dm, Error *e);
// Writes the counter "upgrade" (a journalled put).
void DmSetUpgradeLevel(Dm &dm, int level, Error *e);
// Called by the driver once the counter has passed the password step:
// drops the step's progress record.
void DmUpgradePassedPasswords(Dm &dm, Error *e);

// Deletes every row of one table, in key order.
void DmEmptyTable(Dm &dm, int table, Error *e);

// The steps, by level.
void DmSplitInteg(Dm &dm, DmUpgradeEnv &env, Error *e);             // 0
void DmSplitHave(Dm &dm, DmUpgradeEnv &env, Error *e);              // 1
void DmSplitChange(Dm &dm, DmUpgradeEnv &env, Error *e);            // 2
void DmTempObjRevUpdate(Dm &dm, DmUpgradeEnv &env, Error *e);       // 3
void DmTempObjWorkingUpdate(Dm &dm, DmUpgradeEnv &env, Error *e);   // 4
void DmIntializeDepotDepot(Dm &dm, DmUpgradeEnv &env, Error *e);    // 5
void DmManglePasswords(Dm &dm, DmUpgradeEnv &env, Error *e);        // 6
void DmBuildHeadRev(Dm &dm, DmUpgradeEnv &env, Error *e);           // 7
void DmBuildLocks(Dm &dm, DmUpgradeEnv &env, Error *e);             // 8
void DmBuildDelRev(Dm &dm, DmUpgradeEnv &env, Error *e);            // 10
void DmMoveSpecDepot(Dm &dm, DmUpgradeEnv &env, Error *e);          // 12
void DmBuildHaveMaps(Dm &dm, DmUpgradeEnv &env, Error *e);          // 15
void DmBuildArchmap(Dm &dm, DmUpgradeEnv &env, Error *e);           // 16
void DmRemoveArchiveTable(Dm &dm, DmUpgradeEnv &env, Error *e);     // 17
void DmBuildCommonPath(Dm &dm, DmUpgradeEnv &env, Error *e);        // 18
void DmMoveBodyDate(Dm &dm, DmUpgradeEnv &env, Error *e);           // 19
void DmRemoveBodyDate(Dm &dm, DmUpgradeEnv &env, Error *e);         // 20
void DmAddConfig(Dm &dm, DmUpgradeEnv &env, Error *e);              // 21
void DmFixTiny(Dm &dm, DmUpgradeEnv &env, Error *e);                // 22
void DmMoveLdapSpecs(Dm &dm, DmUpgradeEnv &env, Error *e);          // 23
void DmSplitTemplate(Dm &dm, DmUpgradeEnv &env, Error *e);          // 24
void DmInitializeGraphDepot(Dm &dm, DmUpgradeEnv &env, Error *e);   // 25
void DmPerformUpgrade171(Dm &dm, DmUpgradeEnv &env, Error *e);      // 26
void DmPerformUpgrade172(Dm &dm, DmUpgradeEnv &env, Error *e);      // 27

// A server becoming a commit server: exclusive-open rows for the opened
// "+l" files, then its shelves marked promoted and copied into db.change.
void DmBuildExclusiveLocks(Dm &dm, Error *e);
void DmPromoteShelves(Dm &dm, Error *e);
