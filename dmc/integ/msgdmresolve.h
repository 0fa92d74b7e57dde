// Messages of the data side of resolve: the pending-resolve scan, the
// lines that announce and report each resolve, and the choices offered for
// the resolves other than content.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Codes 200 to 235 of the Integ group. Arguments are streamed in the order their names appear in
// the text, as ResolvedMessage does, so moving a placeholder means changing the code that sets the
// message too.
struct MsgDmResolve {
    // clang-format off
    static constexpr ErrorId NoFilesToResolve = {ErrorOf(MsgGroup::Integ, 200, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) to resolve."};
    // FilterFrom gives this as its reason, and DmResolvedList falls back on it when no pipe
    // supplied one.
    static constexpr ErrorId NoFilesResolved = {ErrorOf(MsgGroup::Integ, 201, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) resolved."};
    // This and MissingRev are fatal faults: a resolve refers to a file whose row in the named
    // table is absent, so the tables disagree.
    static constexpr ErrorId MissingWorking = {ErrorOf(MsgGroup::Integ, 202, E_FATAL, EV_FAULT, 1),
        "%depotFile% is missing from the working table!"};
    static constexpr ErrorId MissingRev = {ErrorOf(MsgGroup::Integ, 203, E_FATAL, EV_FAULT, 1),
        "%depotFile% is missing from the rev table!"};
    // The whole shelved change is gone here; in ShelvedFileDeleted only the file is. Remedy and
    // arguments are the same, and the quoted revert commands are literal, leaving two arguments.
    static constexpr ErrorId ShelfDeleted = {ErrorOf(MsgGroup::Integ, 204, E_FAILED, EV_FAULT, 2),
        "%depotFile%%rev%: can't resolve (shelved change was deleted); must %'revert'%, or %'revert -k'% and edit before submit."};
    static constexpr ErrorId ShelvedFileDeleted = {ErrorOf(MsgGroup::Integ, 205, E_FAILED, EV_FAULT, 2),
        "%depotFile%%rev%: can't resolve (shelved file was deleted); must %'revert'%, or %'revert -k'% and edit before submit."};
    // A failure with class EV_NONE, unlike the two shelf failures above, which are EV_FAULT.
    static constexpr ErrorId TheirsUnavailable = {ErrorOf(MsgGroup::Integ, 206, E_FAILED, EV_NONE, 1),
        "%clientFile% - their revision is unavailable; %'resolve -ay'% (ignore) or revert?"};

    // The line before one resolve step.
    static constexpr ErrorId ResolvingMove = {ErrorOf(MsgGroup::Integ, 207, E_INFO, EV_NONE, 3),
        "%localPath% - resolving move to %fromFile%[ using base %baseFile%]"};
    static constexpr ErrorId HasBeenDeleted = {ErrorOf(MsgGroup::Integ, 208, E_INFO, EV_NONE, 1),
        "%localPath% - has been deleted - %'revert'% and %'sync'%."};
    // Seven arguments, as both file types precede the source; the base is optional.
    static constexpr ErrorId TypedMerge = {ErrorOf(MsgGroup::Integ, 209, E_INFO, EV_NONE, 7),
        "%localPath% - %baseType%/%headType% merge %fromFile%%fromRev%[ using base %baseFile%][%baseRev%]"};
    // The base is not bracketed, so this form suits only a merge that has one; Merging is the form
    // without.
    static constexpr ErrorId MergingWithBase = {ErrorOf(MsgGroup::Integ, 210, E_INFO, EV_NONE, 5),
        "%localPath% - merging %fromFile%%fromRev% using base %baseFile%%baseRev%"};
    static constexpr ErrorId Merging = {ErrorOf(MsgGroup::Integ, 211, E_INFO, EV_NONE, 3),
        "%localPath% - merging %fromFile%%fromRev%"};
    // Takes the same three arguments as Merging but does not speak of a merge.
    static constexpr ErrorId Versus = {ErrorOf(MsgGroup::Integ, 212, E_INFO, EV_NONE, 3),
        "%localPath% - vs %fromFile%%fromRev%"};
    // The general form for a kind without its own line: the kind itself is an argument and the
    // base is optional.
    static constexpr ErrorId ResolvingKind = {ErrorOf(MsgGroup::Integ, 213, E_INFO, EV_NONE, 6),
        "%localPath% - resolving %resolveType% from %fromFile%%fromRev%[ using base %baseFile%][%baseRev%]"};

    // The line of one settled resolve.
    static constexpr ErrorId ResolvedMove = {ErrorOf(MsgGroup::Integ, 214, E_INFO, EV_NONE, 4),
        "%localPath% - resolved move (%how% %fromFile%)[ using base %baseFile%]"};
    // Chosen by ResolvedMessage for a content resolve only when a base is shown and the outcome is
    // a merge or an edit. Every other content outcome gets Resolved, even if a base is known.
    static constexpr ErrorId ResolvedWithBase = {ErrorOf(MsgGroup::Integ, 215, E_INFO, EV_NONE, 6),
        "%localPath% - %how% %fromFile%%fromRev% base %baseFile%%baseRev%"};
    static constexpr ErrorId Resolved = {ErrorOf(MsgGroup::Integ, 216, E_INFO, EV_NONE, 4),
        "%localPath% - %how% %fromFile%%fromRev%"};
    // Carries the resolve kind but no how text, so it tells what was resolved and not which side
    // was taken.
    static constexpr ErrorId ResolvedKind = {ErrorOf(MsgGroup::Integ, 217, E_INFO, EV_NONE, 6),
        "%localPath% - resolved %resolveType% from %fromFile%%fromRev%[ using base %baseFile%][%baseRev%]"};

    // Choices of the resolves other than content.
    static constexpr ErrorId TitleFiletype = {ErrorOf(MsgGroup::Integ, 218, E_INFO, EV_NONE, 0), "Filetype resolve"};
    static constexpr ErrorId TitleBranch = {ErrorOf(MsgGroup::Integ, 219, E_INFO, EV_NONE, 0), "Branch resolve"};
    static constexpr ErrorId TitleDelete = {ErrorOf(MsgGroup::Integ, 220, E_INFO, EV_NONE, 0), "Delete resolve"};
    static constexpr ErrorId TitleFilename = {ErrorOf(MsgGroup::Integ, 221, E_INFO, EV_NONE, 0), "Filename resolve"};
    static constexpr ErrorId TitleAttribute = {ErrorOf(MsgGroup::Integ, 222, E_INFO, EV_NONE, 0), "Attribute resolve"};
    static constexpr ErrorId TitleCharset = {ErrorOf(MsgGroup::Integ, 223, E_INFO, EV_NONE, 0), "Charset resolve"};
    // The choice texts fill in for either side of a resolve: a type or path is an argument, while
    // branch, delete and ignore are fixed words.
    static constexpr ErrorId ChoiceType = {ErrorOf(MsgGroup::Integ, 224, E_INFO, EV_NONE, 1), "(%type%)"};
    static constexpr ErrorId ChoiceBranch = {ErrorOf(MsgGroup::Integ, 225, E_INFO, EV_NONE, 0), "branch"};
    static constexpr ErrorId ChoiceIgnore = {ErrorOf(MsgGroup::Integ, 226, E_INFO, EV_NONE, 0), "ignore"};
    static constexpr ErrorId ChoiceDelete = {ErrorOf(MsgGroup::Integ, 227, E_INFO, EV_NONE, 0), "delete"};
    static constexpr ErrorId ChoicePath = {ErrorOf(MsgGroup::Integ, 228, E_INFO, EV_NONE, 1), "%depotPath%"};
    // The attribute count is bracketed together with its trailing space, so leaving it out does
    // not produce a double space.
    static constexpr ErrorId TheirAttributes = {ErrorOf(MsgGroup::Integ, 229, E_INFO, EV_NONE, 1),
        "overwrite your open attributes with their set of [%count% ]attribute(s)"};
    static constexpr ErrorId YourAttributes = {ErrorOf(MsgGroup::Integ, 230, E_INFO, EV_NONE, 1),
        "leave your set of [%count% ]open attribute(s) unchanged"};
    // Counts only their propagating attributes, whereas the overwrite choice counts their whole
    // set.
    static constexpr ErrorId MergedAttributes = {ErrorOf(MsgGroup::Integ, 231, E_INFO, EV_NONE, 1),
        "merge their [%count% ]propagating attribute(s) with your set of attribute(s)"};
    // Both charset choices require a name; unlike the attribute counts, it is not bracketed.
    static constexpr ErrorId TheirCharset = {ErrorOf(MsgGroup::Integ, 232, E_INFO, EV_NONE, 1),
        "overwrite your open character set with their character set of %charset%"};
    static constexpr ErrorId YourCharset = {ErrorOf(MsgGroup::Integ, 233, E_INFO, EV_NONE, 1),
        "leave your character set of %charset% unchanged"};

    // Move resolves and attribute resolves.
    static constexpr ErrorId MoveOfOpenFor = {ErrorOf(MsgGroup::Integ, 234, E_WARN, EV_NONE, 2),
        "%clientFile% - can't move (open for %action%); must accept other resolve(s) or ignore"};
    // Fatal, since merging attributes prepared for a different resolve would mix the data of two
    // files or steps.
    static constexpr ErrorId TraitsNotAnalysed = {ErrorOf(MsgGroup::Integ, 235, E_FATAL, EV_FAULT, 1),
        "%clientFile% - attributes to merge were prepared for another resolve!"};
    // clang-format on
};
