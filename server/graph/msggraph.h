// Messages of the graph command.
#pragma once

#include "support/error.h"

// Defines the message ids of the graph commands, each joining a group and number, a severity, a
// generic category and an argument count to its text. The count has to equal the number of %name%
// placeholders, and the values are supplied with << when the message is set. Text between %' and
// '% is literal and adds nothing to the count, which is why the usage messages have a count of
// zero. Severity decides whether a message is a failure (E_FAILED), a warning (E_WARN) or ordinary
// output (E_INFO).
struct MsgGraph {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Graph, 200, E_FAILED, EV_USAGE, 0), "Usage: see %'q9 help graph'%"};
    // Has no group and the number 0, as UseLsTree does, so the two cannot be told apart by number.
    static constexpr ErrorId Unknown = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_NONE, 0), "Unknown graph command"};
    static constexpr ErrorId UsageCatFile = {ErrorOf(MsgGroup::Graph, 201, E_FAILED, EV_USAGE, 0), "Usage: %'cat-file [ commit | -n repo blob | -t ] object-sha'%"};
    static constexpr ErrorId UsageRefHist = {ErrorOf(MsgGroup::Graph, 202, E_FAILED, EV_USAGE, 0), "Usage: %'ref-hist [ -n repo -r ref -u user -t reftype -a action -s start -e end -m max]'%"};
    static constexpr ErrorId UsageUpdateRef = {ErrorOf(MsgGroup::Graph, 203, E_FAILED, EV_USAGE, 0), "Usage: %'update-ref -n repo [-u user -v] [-r refs... | -F refs...]'%"};
    // Two command forms share one message. The line feed stands between two literal parts, and the
    // seven spaces that open the second match the width of "Usage: ", so both forms line up.
    static constexpr ErrorId UsageLsTree = {ErrorOf(MsgGroup::Graph, 204, E_FAILED, EV_USAGE, 0), "Usage: %'ls-tree [ -r [--name-only] ]  treeish-sha'%\n%'       ls-tree [ -r [--name-only] ] -n //repo/name [commit|reference]'%"};
    static constexpr ErrorId UsageShowRef = {ErrorOf(MsgGroup::Graph, 205, E_FAILED, EV_USAGE, 0), "Usage: %'show-ref [ -a -n repo -u user -t type -m N ]'%"};
    static constexpr ErrorId UsageRevList = {ErrorOf(MsgGroup::Graph, 206, E_FAILED, EV_USAGE, 0), "Usage: %'rev-list -n repo [ -m N ] [ commit... ]'%"};
    static constexpr ErrorId UsageLog = {ErrorOf(MsgGroup::Graph, 207, E_FAILED, EV_USAGE, 0), "Usage: %'log -n repo [ -u user -A date -B date -p -N N -X N ] [ -a | -m N ] [ commit... ]'%"};
    static constexpr ErrorId AccessDenied = {ErrorOf(MsgGroup::Graph, 208, E_FAILED, EV_PROTECT, 1), "%repo% - access denied."};
    // For an object looked up by its sha; NoCommitNamed below has a number of its own, so a
    // missing commit can be told from a missing object.
    static constexpr ErrorId NoSuchObject = {ErrorOf(MsgGroup::Graph, 209, E_FAILED, EV_UNKNOWN, 1), "No such object %sha%"};
    static constexpr ErrorId UseLsTree = {ErrorOf(MsgGroup::None, 0, E_FAILED, EV_NONE, 0), "For now, please use 'q9 ls-tree <SHA>'"};
    static constexpr ErrorId NoCommitNamed = {ErrorOf(MsgGroup::Graph, 210, E_FAILED, EV_UNKNOWN, 1), "No commit named %sha%"};
    static constexpr ErrorId UsageFindBase = {ErrorOf(MsgGroup::Graph, 211, E_FAILED, EV_USAGE, 0), "Usage: %'find-base -n repo -t target -s source [ -s source... ]'%"};
    static constexpr ErrorId UsageFindBranches = {ErrorOf(MsgGroup::Graph, 212, E_FAILED, EV_USAGE, 0), "Usage: %'find-branches -n repo [ commit... ]'%"};
    static constexpr ErrorId UsageIndex = {ErrorOf(MsgGroup::Graph, 213, E_FAILED, EV_USAGE, 0), "Usage: %'repo [ --create-index | --drop-index ] [ repo ]'%"};
    static constexpr ErrorId IndexExists = {ErrorOf(MsgGroup::Graph, 214, E_FAILED, EV_ILLEGAL, 1), "'%repo%' - index already exists."};
    static constexpr ErrorId IndexMissing = {ErrorOf(MsgGroup::Graph, 215, E_FAILED, EV_UNKNOWN, 1), "'%repo%' - index does not exist."};
    // Only a warning: an empty repo is reported without making the command fail.
    static constexpr ErrorId RepoEmpty = {ErrorOf(MsgGroup::Graph, 216, E_WARN, EV_EMPTY, 1), "%repo% is empty."};
    // Takes the repo, the commit count and the file count in that order. With 12 and 40 the text
    // ends in "index created, 12 commit(s), 40 file(s)."
    static constexpr ErrorId IndexCreated = {ErrorOf(MsgGroup::Graph, 217, E_INFO, EV_NONE, 3), "'%repo%' - index created, %commits% commit(s), %files% file(s)."};
    // A tab, not a space, stands before the path, so a reader can split the line there even when
    // the path contains spaces.
    static constexpr ErrorId LsTreeLine = {ErrorOf(MsgGroup::Graph, 286, E_INFO, EV_NONE, 4), "%mode% %type% %sha%\t%path%"};
    // The path alone, with one argument where LsTreeLine takes four.
    static constexpr ErrorId LsTreeName = {ErrorOf(MsgGroup::Graph, 287, E_INFO, EV_NONE, 1), "%path%"};
    // Its number is outside the 200s used around it. Position in this struct does not show which
    // numbers are taken, so search all of it before choosing one for a new message.
    static constexpr ErrorId ShowRefHead = {ErrorOf(MsgGroup::Graph, 117, E_INFO, EV_NONE, 2), "%repo% %branch% HEAD"};

    // Fetches: pack-objects, lfs-fetch, lfs-stat.
    static constexpr ErrorId UsagePackObjects = {ErrorOf(MsgGroup::Graph, 300, E_FAILED, EV_USAGE, 0), "Usage: %'pack-objects -n repo [-u user] -o git-pack-dir [ -a | commit... ]'%"};
    static constexpr ErrorId UsageLfsFetch = {ErrorOf(MsgGroup::Graph, 301, E_FAILED, EV_USAGE, 0), "Usage: %'lfs-fetch [ -u user ] -n repo -o /path/to/lfs/file -r sha-256-hash'%"};
    static constexpr ErrorId UsageLfsStat = {ErrorOf(MsgGroup::Graph, 302, E_FAILED, EV_USAGE, 0), "Usage: %'lfs-stat [ -u user ] -n repo oid...'%"};
    static constexpr ErrorId ApiIncompatible = {ErrorOf(MsgGroup::Graph, 303, E_FAILED, EV_UPGRADE, 0), "This version of the API is not compatible with GraphDepot."};
    // Concerns the form of the value; LfsNotFound is for a hash with no file in the archives.
    static constexpr ErrorId NotSha256 = {ErrorOf(MsgGroup::Graph, 304, E_FAILED, EV_USAGE, 1), "%sha% is not a valid SHA-256 value."};
    // The user comes first and the repo second, the same order as in the push permission messages
    // further down.
    static constexpr ErrorId LfsNoPermission = {ErrorOf(MsgGroup::Graph, 305, E_FAILED, EV_PROTECT, 2), "User %user% does not have permission to fetch LFS files from repo %repo%."};
    static constexpr ErrorId LfsNotFound = {ErrorOf(MsgGroup::Graph, 306, E_FAILED, EV_UNKNOWN, 1), "LFS Blob file not found in archives for sha-256 %sha%."};

    // Tags.
    static constexpr ErrorId UsageTag = {ErrorOf(MsgGroup::Graph, 307, E_FAILED, EV_USAGE, 0), "Usage: %'tag -n repo [ -d tag | -l [ -m max ] | -c comment | -o ] tag [ sha ]'%"};
    static constexpr ErrorId TagDeleted = {ErrorOf(MsgGroup::Graph, 308, E_INFO, EV_NONE, 1), "Tag %tagName% deleted."};
    static constexpr ErrorId NoSuchTag = {ErrorOf(MsgGroup::Graph, 309, E_FAILED, EV_UNKNOWN, 1), "No such tag %tagName%"};
    static constexpr ErrorId TagSaved = {ErrorOf(MsgGroup::Graph, 310, E_INFO, EV_NONE, 1), "Tag %tagName% saved."};
    static constexpr ErrorId RefHasValue = {ErrorOf(MsgGroup::Graph, 311, E_FAILED, EV_ILLEGAL, 1), "Reference %ref% already has a value; specify -f to force the new value."};
    // The privilege is itself an argument, so one message serves different privileges. The order
    // is user, permission, reference.
    static constexpr ErrorId NoRefPrivilege = {ErrorOf(MsgGroup::Graph, 312, E_FAILED, EV_PROTECT, 3), "User %user% does not have %permission% privilege for reference %ref%."};
    static constexpr ErrorId NoClientRepos = {ErrorOf(MsgGroup::Graph, 313, E_FAILED, EV_UNKNOWN, 1), "Client %client% specifies no repos to sync. Please check the RepoView value in the client spec to ensure that it describes the appropriate set of repos."};

    // Pushes: receive-pack and update-ref.
    static constexpr ErrorId UsageReceivePack = {ErrorOf(MsgGroup::Graph, 320, E_FAILED, EV_USAGE, 0), "Usage: %'receive-pack -n repo [-u user -v] -i files... [ -r refs... | -F refs... | -p packed-refs ]'%"};
    // Counterpart of MirrorOnly: this one refuses a mirror operation on a repo not set up for it,
    // the next refuses other operations on a repo set up only for mirroring.
    static constexpr ErrorId MirrorNotConfigured = {ErrorOf(MsgGroup::Graph, 321, E_FAILED, EV_USAGE, 1), "Repo '%repo%' not configured for mirror operation."};
    static constexpr ErrorId MirrorOnly = {ErrorOf(MsgGroup::Graph, 322, E_FAILED, EV_USAGE, 1), "Repo '%repo%' is configured only for mirror operations."};
    // This and the next two have the same arguments but name different missing rights: creating a
    // repo, importing into it for the first time, and deleting its old packfiles.
    static constexpr ErrorId NoCreateRepo = {ErrorOf(MsgGroup::Graph, 323, E_FAILED, EV_PROTECT, 2), "User %user% does not have administrative privileges to create repo %repo%."};
    static constexpr ErrorId NoInitialImport = {ErrorOf(MsgGroup::Graph, 324, E_FAILED, EV_PROTECT, 2), "User %user% does not have write-all permission to initially import repo %repo%."};
    static constexpr ErrorId NoDiscardAdmin = {ErrorOf(MsgGroup::Graph, 325, E_FAILED, EV_PROTECT, 2), "User %user% does not have administrative privileges to delete out of date packfiles from repo %repo%."};
    static constexpr ErrorId NotPackOrLoose = {ErrorOf(MsgGroup::Graph, 326, E_FAILED, EV_USAGE, 1), "File %filename% must be either a packfile or a loose object."};
    static constexpr ErrorId NoGraphDepotNamed = {ErrorOf(MsgGroup::Graph, 327, E_FAILED, EV_USAGE, 1), "There is no graph depot named %depot%."};
    // The four values are the reference, the new sha, the expected sha and the actual sha. If the
    // new value is c3, the caller expected a1 and the reference holds b2, they go in as c3, a1, b2
    // after the name; swapping the last two still reads well but reports the wrong state.
    static constexpr ErrorId RefExpected = {ErrorOf(MsgGroup::Graph, 328, E_FAILED, EV_USAGE, 4), "Reference update failed to validate. Reference %refName% may not be given the value %newSha% because the reference was expected to refer to %checkSha% but it actually refers to %headSha%."};
    // A warning, unlike RefExpected, so code that stops only on failures carries on past it.
    static constexpr ErrorId NotFastForward = {ErrorOf(MsgGroup::Graph, 329, E_WARN, EV_USAGE, 3), "Reference %branchName% may not be set to %newSha% because that is not a fast-forward update from %currentSha%."};
    // Names the one reference that could not be updated, although with --atomic the others are
    // left unchanged too.
    static constexpr ErrorId AtomicFailed = {ErrorOf(MsgGroup::Graph, 330, E_FAILED, EV_USAGE, 1), "Reference %ref% could not be updated, and the command specified --atomic. No reference updates were performed."};
    // The trigger's text is passed as a value and not used as the format, so a percent sign in it
    // is not taken for a placeholder.
    static constexpr ErrorId TriggerMessage = {ErrorOf(MsgGroup::Graph, 331, E_WARN, EV_USAGE, 1), "%msg%"};
    static constexpr ErrorId PackImported = {ErrorOf(MsgGroup::Graph, 332, E_INFO, EV_NONE, 1), "Pack %file% imported."};
    // The commits come before the total: 3 commits among 10 objects print as "3/10".
    static constexpr ErrorId ObjectsAdded = {ErrorOf(MsgGroup::Graph, 333, E_INFO, EV_NONE, 2), "Objects added: %commits%/%total% (commits/total)."};
    // The expected syntax is literal text, so the rejected argument is the only value to supply.
    static constexpr ErrorId RefArgSyntax = {ErrorOf(MsgGroup::Graph, 334, E_FAILED, EV_USAGE, 1), "Specify reference update as %'[-r|-F] <ref>=<sha>'%, not %value%."};
    // For one reference given two different values in the same request; the reference comes first,
    // then both shas.
    static constexpr ErrorId RefTwoValues = {ErrorOf(MsgGroup::Graph, 335, E_FAILED, EV_USAGE, 3), "Reference %ref% may not be set to both %sha% and %otherSha%."};
    static constexpr ErrorId NotTransferred = {ErrorOf(MsgGroup::Graph, 336, E_FAILED, EV_CLIENT, 0), "Some file(s) could not be transferred from client."};
    // The actual sha comes before the expected one, the reverse of RefExpected, so the order
    // cannot be copied from there.
    static constexpr ErrorId LfsShaMismatch = {ErrorOf(MsgGroup::Graph, 337, E_FAILED, EV_CLIENT, 2), "LFS file push failure: content sha was %actual% instead of the expected sha %expected%."};
    // clang-format on
};
