// Messages of the unsubmit data procedure: the refusals of a change or a
// revision, the path-mode outcomes and the success lines of the rewrite.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Pairs each outcome of an unsubmit with a severity and a text, as compile-time constants that
// hold no state. Refusals of a change or a revision are E_FAILED with EV_USAGE, records that
// contradict each other are EV_FAULT, and the reports of what was done or is still needed are
// E_INFO with EV_NONE. The last number of an entry equals the count of %name% parameters in its
// text, so the two have to change together. The codes run from 290 to 307 without a gap or a
// repeat.
struct MsgDmUnsubmit {
    // clang-format off
    static constexpr ErrorId NotSubmitted = {ErrorOf(MsgGroup::Dm, 290, E_FAILED, EV_USAGE, 1),
        "Cannot unsubmit change %change% because it is not a submitted change."};
    static constexpr ErrorId OtherUser = {ErrorOf(MsgGroup::Dm, 291, E_FAILED, EV_USAGE, 1),
        "Cannot unsubmit change %change% because it was submitted by another user."};
    static constexpr ErrorId OtherClient = {ErrorOf(MsgGroup::Dm, 292, E_FAILED, EV_USAGE, 1),
        "Cannot unsubmit change %change% because it was submitted by another client."};
    static constexpr ErrorId EmptyChange = {ErrorOf(MsgGroup::Dm, 293, E_FAILED, EV_USAGE, 1),
        "Cannot unsubmit change %change% because it is an empty change."};
    // %depotFile% and %depotRev% stand side by side here and in the entries below, so any
    // separator between path and revision has to come inside one of the values.
    static constexpr ErrorId NotHead = {ErrorOf(MsgGroup::Dm, 294, E_FAILED, EV_USAGE, 3),
        "Cannot unsubmit %depotFile%%depotRev% because the head revision is %headRev%"};
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::Dm, 295, E_FAILED, EV_USAGE, 3),
        "Cannot unsubmit %depotFile%%depotRev% because it is currently opened by %client%"};
    static constexpr ErrorId HasAttributes = {ErrorOf(MsgGroup::Dm, 296, E_FAILED, EV_USAGE, 2),
        "Cannot unsubmit %depotFile%%depotRev% because it has associated attributes."};
    static constexpr ErrorId ActionOccurred = {ErrorOf(MsgGroup::Dm, 297, E_FAILED, EV_USAGE, 3),
        "Cannot unsubmit %depotFile%%depotRev% - %action% has occurred."};
    static constexpr ErrorId TaskStream = {ErrorOf(MsgGroup::Dm, 298, E_FAILED, EV_USAGE, 2),
        "Cannot unsubmit %depotFile%%depotRev% - it is in an active task stream."};
    static constexpr ErrorId IntegratedElsewhere = {ErrorOf(MsgGroup::Dm, 299, E_FAILED, EV_USAGE, 3),
        "Cannot unsubmit %change% because %depotFile%%depotRev% has been integrated elsewhere."};
    // A fault in the records and not a wrong request, hence EV_FAULT; it stays E_FAILED, while
    // OutOfSync and MismatchedMove are E_FATAL.
    static constexpr ErrorId IntegMismatch = {ErrorOf(MsgGroup::Dm, 300, E_FAILED, EV_FAULT, 0),
        "Integration record mismatch."};
    static constexpr ErrorId NoChanges = {ErrorOf(MsgGroup::Dm, 301, E_FAILED, EV_USAGE, 1),
        "No changes were found matching %filespec% that could be unsubmitted."};
    static constexpr ErrorId OutOfSync = {ErrorOf(MsgGroup::Dm, 302, E_FATAL, EV_FAULT, 0),
        "Revision table out of sync with index!"};
    static constexpr ErrorId Unsubmitted = {ErrorOf(MsgGroup::Dm, 303, E_INFO, EV_NONE, 1),
        "Change %change% unsubmitted and shelved."};
    static constexpr ErrorId Renamed = {ErrorOf(MsgGroup::Dm, 304, E_INFO, EV_NONE, 2),
        "Change %change% renamed as %origChange%, unsubmitted and shelved."};
    // %direction% touches the word after it, so a value has to bring its own trailing space; an
    // empty one gives "needs file".
    static constexpr ErrorId NeedsFile = {ErrorOf(MsgGroup::Dm, 305, E_INFO, EV_NONE, 3),
        "%depotFile% - needs %direction%file %movedFile%"};
    static constexpr ErrorId MismatchedMove = {ErrorOf(MsgGroup::Dm, 306, E_FATAL, EV_FAULT, 0),
        "Mismatched move on client!"};
    // A label holds the revision: once its number is reused by another
    // submit the label would name other content.
    static constexpr ErrorId Labelled = {ErrorOf(MsgGroup::Dm, 307, E_FAILED, EV_USAGE, 3),
        "Cannot unsubmit %depotFile%%depotRev% because label %label% holds it."};
    // clang-format on
};
