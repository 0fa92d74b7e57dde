// The branches of a graph workspace: per repository its client view maps,
// the branches it has (references under "refs/heads/"), which one the
// workspace is on (its head reference) and which commit it has (its have
// reference). Listing, creating, deleting and choosing the branch to
// switch to are here; the switch's sync is the command's.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmServices;

struct MsgGraphBranch {
    // clang-format off
    static constexpr ErrorId AccessDenied = {ErrorOf(MsgGroup::GraphData, 480, E_FAILED, EV_PROTECT, 1), "%repo% - access denied."};
    static constexpr ErrorId Exists = {ErrorOf(MsgGroup::GraphData, 481, E_FAILED, EV_ILLEGAL, 1), "Branch %branchName% already exists."};
    static constexpr ErrorId NotSynced = {ErrorOf(MsgGroup::GraphData, 482, E_FAILED, EV_NOTYET, 2), "Client %client% cannot create a new branch in repo %repo% because it is not currently syncd."};
    static constexpr ErrorId Created = {ErrorOf(MsgGroup::GraphData, 483, E_INFO, EV_NONE, 1), "Branch %branchName% created."};
    static constexpr ErrorId NotFound = {ErrorOf(MsgGroup::GraphData, 484, E_FAILED, EV_UNKNOWN, 1), "Branch %branchName% not found."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::GraphData, 485, E_INFO, EV_NONE, 1), "Branch %branchName% deleted."};
    static constexpr ErrorId DefaultSet = {ErrorOf(MsgGroup::GraphData, 486, E_INFO, EV_NONE, 1), "DefaultBranch set to %branchName%."};
    static constexpr ErrorId NeedAll = {ErrorOf(MsgGroup::GraphData, 487, E_FAILED, EV_USAGE, 0), "More than one repos on client, use -a for all."};
    static constexpr ErrorId Changed = {ErrorOf(MsgGroup::GraphData, 488, E_INFO, EV_NONE, 3), "%depot% changed branch from %orig% to %name%"};
    static constexpr ErrorId AlreadyOn = {ErrorOf(MsgGroup::GraphData, 489, E_INFO, EV_NONE, 2), "%depot% is already on branch %name%"};
    static constexpr ErrorId Remains = {ErrorOf(MsgGroup::GraphData, 490, E_INFO, EV_NONE, 3), "%depot% has no branch %name%, will remain on branch %orig%"};
    static constexpr ErrorId NoRefPrivilege = {ErrorOf(MsgGroup::GraphData, 491, E_FAILED, EV_PROTECT, 3), "User %user% does not have %permission% privilege for reference %ref%."};
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::GraphData, 492, E_INFO, EV_NONE, 3), "%depot% %sha% %name%"};
    static constexpr ErrorId CurrentLine = {ErrorOf(MsgGroup::GraphData, 493, E_INFO, EV_NONE, 3), "%depot% %sha% %name% *"};
    // clang-format on
};

// One repository's outcome of a switch, reported after the walk.
struct GraphSwitchResult {
    int found = 0;
    StrBuf repo;      // without ".git"
    StrBuf current;   // the branch the workspace is on there
};

class GraphBranchContext {
public:
    // The repositories the workspace maps, each of which the user must be
    // able to read: the first that cannot be read fails with its name.
    GraphBranchContext(Dm *dm, DmServices *services, DmCaller *caller, Error *e);
    ~GraphBranchContext();
    GraphBranchContext(const GraphBranchContext &) = delete;
    GraphBranchContext &operator=(const GraphBranchContext &) = delete;

    void SetAll(bool a) { all = a; }
    // The one repository of -n, its name already checked.
    void SetRepo(const StrPtr &name, const StrPtr &depot);
    const StrPtr &NamedRepo() const { return namedRepo; }
    int RepoCount() const { return repos.Count(); }

    // "refs/heads/" and the name, unless the text already begins with it.
    static StrBuf FullName(const StrPtr &name);
    // The full name of a branch to create or delete, as git checks it.
    static bool CheckedName(const StrPtr &name, StrBuf &full, Error *e);

    // Each branch shown (every one with listAll, else only the ones the
    // workspace is on), at most max of each repository when max > 0.
    using BranchSink = std::function<void(const DmrReference &branch, bool current)>;
    void ListBranches(int max, bool listAll, const BranchSink &show, Error *e);
    // Informational messages go to report.
    using Report = std::function<void(Error &)>;
    void CreateBranch(const StrPtr &name, const Report &report, Error *e);
    void DeleteBranch(const StrPtr &name, const Report &report, Error *e);
    // Which repositories have the branch; on success the rows to report
    // (none with a named repository) and the argument to sync to it.
    void SwitchBranch(const StrPtr &name, std::vector<GraphSwitchResult> &results, StrBuf &syncArg, Error *e);
    static void ResultMessage(const GraphSwitchResult &r, const StrPtr &name, const StrPtr &full, Error *e);
    void SetDefaultBranch(const StrPtr &full, const Report &report, Error *e);
    bool HasBranches(Error *e);
    // flags: 4 create, 8 delete; others pass.
    bool CheckRefPermission(const StrPtr &repo, const StrPtr &ref, int flags, Error *e);

private:
    bool HasBranch(const StrPtr &repo, const StrPtr &full, DmrReference &row, Error *e);

    Dm *dm;
    DmServices *services;
    DmCaller *caller;
    DbArray repos;
    StrBuf namedRepo, namedDepot;
    bool all = false;
};
