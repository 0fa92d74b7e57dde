// Messages of push and fetch, both sides.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Each id holds the group, a code, a severity, a kind and the number of parameters, followed by
// the text. Codes must be unique within MsgGroup::Dvcs, which this struct shares with MsgResubmit
// and MsgSwitch: 200 to 227 and 252 are here, 228 to 251 there. When a text gains or loses a
// parameter, its count has to change with it.
struct MsgPush {
    // clang-format off
    static constexpr ErrorId NotCompatible = {ErrorOf(MsgGroup::Dvcs, 200, E_FAILED, EV_ADMIN, 1),
        "Servers are not compatible: %mismatchType%"};
    static constexpr ErrorId ClientExists = {ErrorOf(MsgGroup::Dvcs, 201, E_FAILED, EV_USAGE, 1),
        "Client %client% exists on the destination server. Use a different client for this operation."};
    // Informational, although the push cannot go on: code that looks only for E_FAILED will not
    // stop on it. The %' and '% marks enclose literal text and add nothing to the parameter count,
    // which is 0.
    static constexpr ErrorId MustFetch = {ErrorOf(MsgGroup::Dvcs, 202, E_INFO, EV_NONE, 0),
        "Cannot push changes.\nYou must fetch changes from the remote server first, using the %'fetch -t'% command."};
    static constexpr ErrorId NoChangesToPush = {ErrorOf(MsgGroup::Dvcs, 203, E_INFO, EV_NONE, 0),
        "No changes to push."};
    // The parameters are filled in the order of the text, changes first and then revisions.
    static constexpr ErrorId Pushed = {ErrorOf(MsgGroup::Dvcs, 204, E_INFO, EV_NONE, 2),
        "%numChanges% change(s) containing a total of %numRevs% file revision(s) were successfully pushed."};
    static constexpr ErrorId PreviewOnly = {ErrorOf(MsgGroup::Dvcs, 205, E_INFO, EV_NONE, 0),
        "This was preview mode; no modifications were made."};
    static constexpr ErrorId ImportStatistics = {ErrorOf(MsgGroup::Dvcs, 206, E_INFO, EV_NONE, 5),
        "Import statistics: dataset=%dataset% results=%results% revisions=%revisions% integrations=%integrations% archives=%archives%"};
    // Refuses an archive file that came into being here while the import ran, rather than writing
    // over it.
    static constexpr ErrorId RcsFileAppeared = {ErrorOf(MsgGroup::Dvcs, 207, E_FAILED, EV_USAGE, 1),
        "Cannot import the archive file '%lbrFile%': a file of that name was made here during the import."};
    // For a message that is valid in itself but comes when no transfer is under way; the parameter
    // is the function's name.
    static constexpr ErrorId NoTransfer = {ErrorOf(MsgGroup::Dvcs, 208, E_FAILED, EV_USAGE, 1),
        "%function% arrived outside a transfer this server asked for."};
    static constexpr ErrorId ClientGone = {ErrorOf(MsgGroup::Dvcs, 209, E_FAILED, EV_COMM, 0),
        "Command terminated because client disconnected."};
    static constexpr ErrorId OlderPartner = {ErrorOf(MsgGroup::Dvcs, 210, E_FAILED, EV_UPGRADE, 1),
        "Partner server is at an older version and does not support %feature%."};
    // Eight values in one line: query, zip, database time and size, archive time and size, commit
    // and total. The plus signs join a time to its size, and the slashes part the steps.
    static constexpr ErrorId ResourceUsage = {ErrorOf(MsgGroup::Dvcs, 211, E_INFO, EV_NONE, 8),
        "Resource usage: qry/zip/db/arch/fin/tot=%queryTime%/%zipTime%/%dbTime%+%dbSize%/%archiveTime%+%archiveSize%/%commitTime%/%totalTime%"};
    // Has no parameters, as the whole synopsis stands between the literal marks. A new flag of the
    // command has to be added here by hand.
    static constexpr ErrorId PushUsage = {ErrorOf(MsgGroup::Dvcs, 212, E_FAILED, EV_USAGE, 0),
        "Usage: %'push [ -n -r remotespec -v -O flags ] [ -S stream | files | -s shelf ]'%"};
    static constexpr ErrorId UnsubmittedPending = {ErrorOf(MsgGroup::Dvcs, 213, E_FAILED, EV_USAGE, 0),
        "Push is not allowed with unsubmitted changes pending. Use the resubmit command to resolve merge conflicts and resubmit or delete all unsubmitted changes prior to initiating a push operation."};
    // The remote's name appears twice in the text but counts as one parameter, so it is given
    // once. This is a warning, not a failure.
    static constexpr ErrorId NotLoggedInPush = {ErrorOf(MsgGroup::Dvcs, 214, E_WARN, EV_NONE, 1),
        "It appears that you are not currently logged in to the server specified in the remote spec '%remoteName%'. Run 'q9 login -r %remoteName%' to log in to the remote server, then retry the push command."};
    // Concerns archives that hold revisions of more than one depot file: sending one whole would
    // also send revisions the user may not read.
    static constexpr ErrorId RcsNotReadable = {ErrorOf(MsgGroup::Dvcs, 215, E_FAILED, EV_PROTECT, 2),
        "Cannot send the whole archive of %depotFile%: you may not read %lbrFile%, whose revisions it holds."};
    static constexpr ErrorId NoChangesToFetch = {ErrorOf(MsgGroup::Dvcs, 216, E_INFO, EV_NONE, 0),
        "No changes to fetch."};
    // Tells apart a fetch that brought archive files but no changes from NoChangesToFetch, where
    // nothing came.
    static constexpr ErrorId NoChangesCopied = {ErrorOf(MsgGroup::Dvcs, 217, E_INFO, EV_NONE, 1),
        "No changes to fetch. Copied %numArchives% archive file(s)."};
    static constexpr ErrorId Fetched = {ErrorOf(MsgGroup::Dvcs, 218, E_INFO, EV_NONE, 2),
        "%numChanges% change(s) containing a total of %numRevs% file revision(s) were successfully fetched."};
    static constexpr ErrorId FetchUsage = {ErrorOf(MsgGroup::Dvcs, 219, E_FAILED, EV_USAGE, 0),
        "Usage: %'fetch [ -r remotespec -m depth -v -O flags -k -n -t ] [ -S stream | files | -s shelf ]'%"};
    static constexpr ErrorId FilesOpened = {ErrorOf(MsgGroup::Dvcs, 220, E_FAILED, EV_USAGE, 0),
        "Can't fetch while files are open. Revert or submit the files first, then run fetch."};
    static constexpr ErrorId NotLoggedInFetch = {ErrorOf(MsgGroup::Dvcs, 221, E_WARN, EV_NONE, 1),
        "It appears that you are not currently logged in to the server specified in the remote spec '%remoteName%'. Run 'q9 login -r %remoteName%' to log in to the remote server, then retry the fetch command."};
    // Describes a whole local change in conflict, with date, user and description. FetchConflict
    // below starts with the same word but names a single file revision and its action.
    static constexpr ErrorId ConflictChange = {ErrorOf(MsgGroup::Dvcs, 222, E_INFO, EV_NONE, 5),
        "Conflict: %change% on %date% by %user%@%client% %description%"};
    // The fetch counterpart of MustFetch, informational as well. It points to the -t option, which
    // moves the local changes out of the way.
    static constexpr ErrorId CannotFetch = {ErrorOf(MsgGroup::Dvcs, 223, E_INFO, EV_NONE, 0),
        "Cannot fetch changes.\nTo fetch these changes from the remote server, run the %'fetch -t'% command, which will relocate conflicting changes prior to the fetch."};
    // Advice for changes that were unsubmitted and shelved; TangentAdvice is the shorter text for
    // changes that were relocated. Neither has parameters.
    static constexpr ErrorId UnsubmittedAdvice = {ErrorOf(MsgGroup::Dvcs, 224, E_INFO, EV_NONE, 0),
        "One or more changes were unsubmitted to allow remote changes to be fetched. Each unsubmitted change was shelved in a pending changelist. Run the resubmit command to resolve and resubmit these changes in chronological order."};
    static constexpr ErrorId TangentAdvice = {ErrorOf(MsgGroup::Dvcs, 225, E_INFO, EV_NONE, 0),
        "Run '%'q9 resubmit'%' to resolve and resubmit conflicting change(s)."};
    // Set by rmtFetch's map reading when the partner's lines are empty or reach none of the
    // requested files. The parameter is the name sent as "branch", the partner's own name for the
    // remote.
    static constexpr ErrorId InvalidPatterns = {ErrorOf(MsgGroup::Dvcs, 226, E_FAILED, EV_USAGE, 1),
        "Remote %remoteName% specifies patterns which are not valid for this server."};
    static constexpr ErrorId FetchConflict = {ErrorOf(MsgGroup::Dvcs, 227, E_WARN, EV_USAGE, 4),
        "Conflict: %change% %depotFile%%depotRev% (%action%)."};
    // Code 252 because 228 to 251 belong to the messages of resubmit and switch. The revision
    // follows the file without a space, so it must bring its own separator, as in "//depot/a" and
    // "#3".
    static constexpr ErrorId RevisionMissing = {ErrorOf(MsgGroup::Dvcs, 252, E_FAILED, EV_UNKNOWN, 2),
        "Revision %depotFile%%depotRev% is missing from the metadata! (Perhaps it was obliterated?)"};
    // clang-format on
};
