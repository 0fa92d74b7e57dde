// add, edit, delete, revert, reconcile and resolve in a workspace of
// graph repositories. The ordinary handlers parse their options, pass the
// service check and the gate, and hand a graph-type workspace to these;
// each re-reads the arguments with its own options.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

class Rh;

struct MsgUserGraphOpen {
    // clang-format off
    static constexpr ErrorId OpenUsage = {ErrorOf(MsgGroup::Graph, 440, E_FAILED, EV_USAGE, 0), "Usage: %'add/edit/delete [-c changelist#] [-n] [-t type] files...'%"};
    static constexpr ErrorId NotSupported = {ErrorOf(MsgGroup::Graph, 441, E_FAILED, EV_USAGE, 0), "This operation is not supported."};
    static constexpr ErrorId ReconcileUsage = {ErrorOf(MsgGroup::Graph, 442, E_FAILED, EV_USAGE, 0), "Usage: %'reconcile [ -a -e -d -n -c change ]'%"};
    static constexpr ErrorId NoDiffSupport = {ErrorOf(MsgGroup::Graph, 443, E_FAILED, EV_CLIENT, 0), "Client doesn't have necessary support for %'diff -s'%."};
    static constexpr ErrorId NotForGraph = {ErrorOf(MsgGroup::Graph, 444, E_FAILED, EV_USAGE, 1), "'q9 %cmd%' is not supported when using a graph type client."};
    static constexpr ErrorId RevertUsage = {ErrorOf(MsgGroup::Graph, 445, E_FAILED, EV_USAGE, 0), "Usage: %'revert [ -n -w -a -c changelist# ] files...'%"};
    static constexpr ErrorId ResolveUsage = {ErrorOf(MsgGroup::Graph, 446, E_FAILED, EV_USAGE, 0), "Usage: %'resolve'%"};
    static constexpr ErrorId ResolveModeUsage = {ErrorOf(MsgGroup::Graph, 447, E_FAILED, EV_USAGE, 0), "Usage: %'resolve [ -af -am -as -at -ay -A<flags> -c changelist# -d<flags> -f -n -N -o -t -v ] [ files... ]'%"};
    static constexpr ErrorId NotInDepotMap = {ErrorOf(MsgGroup::Graph, 448, E_FAILED, EV_UNKNOWN, 1), "Can't find %depot% in depot map!"};
    static constexpr ErrorId BlobMissing = {ErrorOf(MsgGroup::Graph, 449, E_FAILED, EV_UNKNOWN, 1), "Blob data not found in archives for sha %sha%."};
    static constexpr ErrorId MergeFailed = {ErrorOf(MsgGroup::Graph, 450, E_FAILED, EV_NONE, 0), "Librarian merge failed."};
    static constexpr ErrorId Resolved = {ErrorOf(MsgGroup::Graph, 451, E_INFO, EV_NONE, 3), "%toFile% - %how% %fromFile%"};
    static constexpr ErrorId Skipped = {ErrorOf(MsgGroup::Graph, 452, E_INFO, EV_NONE, 1), "%toFile% - resolve skipped."};
    static constexpr ErrorId NotThisResolve = {ErrorOf(MsgGroup::Graph, 453, E_FAILED, EV_ILLEGAL, 1), "%toFile% - the merge asked for is not the one this resolve offered."};
    static constexpr ErrorId CantOpenType = {ErrorOf(MsgGroup::Graph, 454, E_FAILED, EV_NONE, 2), "%depotFile% - can't %action% file!"};
    // clang-format on
};

class StrPtr;
// Refuses a command graph workspaces do not have, naming it as the user
// typed it (the function name without "user-").
void RefuseInGraphWorkspace(const StrPtr &func, Error *e);

void usergraphopen(Rh *rh, Error *e);
void usergraphrevert(Rh *rh, Error *e);
void usergraphreconcile(Rh *rh, Error *e);
void usergraphresolve(Rh *rh, Error *e);
// Every pending resolve of the workspace offered to the client as resolve
// offers it (merge mode "none"); *skipped when a file was skipped (or with
// preview). False when the command must end.
bool GraphResolvePending(Rh *rh, bool preview, bool *skipped, Error *e);
