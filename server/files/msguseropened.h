// Messages of the opened listing.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Supplies the line formats of two listings, files open for work and files synced to a client,
// with their usage errors and empty-result warnings. Opened lines come in a short and a long form.
// Each form has Other variants that name the user and client and Own variants that leave them out,
// and each of these ends in *locked*, *exclusive* or nothing. Values are bound by position, so a
// handler must stream them in the order of the placeholders.
struct MsgUserOpened {
    // clang-format off
    static constexpr ErrorId NotOpenedAnywhere = {ErrorOf(MsgGroup::Server, 357, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not opened anywhere."};
    static constexpr ErrorId NotOpenedHere = {ErrorOf(MsgGroup::Server, 358, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not opened on this client."};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 359, E_FAILED, EV_USAGE, 0),
        "Usage: %'opened [ -a -m max ] [ -c changelist# -C client -u user -s -g | -x ] [ files... ]'%"};
    // Here -x stands beside -a and -m only, while Usage offers it as the alternative to the
    // changelist, client and user filters.
    static constexpr ErrorId ExclusiveUsage = {ErrorOf(MsgGroup::Server, 360, E_FAILED, EV_USAGE, 0),
        "Usage: %'opened [ -a -m max -x ] [ files... ]'%"};
    static constexpr ErrorId DistributedOnly = {ErrorOf(MsgGroup::Server, 361, E_FAILED, EV_USAGE, 0),
        "This command is only supported in a distributed configuration."};
    static constexpr ErrorId ExclOrphaned = {ErrorOf(MsgGroup::Server, 30, E_INFO, EV_NONE, 3),
        "%depotFile% - %user%@%client% *orphaned*"};
    // Takes four values where ExclOrphaned and ExclHere take three, because the server name
    // replaces their fixed ending.
    static constexpr ErrorId ExclServer = {ErrorOf(MsgGroup::Server, 31, E_INFO, EV_NONE, 4),
        "%depotFile% - %user%@%client% %server%"};
    static constexpr ErrorId ExclHere = {ErrorOf(MsgGroup::Server, 32, E_INFO, EV_NONE, 3),
        "%depotFile% - %user%@%client% *exclusive*"};
    static constexpr ErrorId ShortOtherLocked = {ErrorOf(MsgGroup::Server, 362, E_INFO, EV_NONE, 5),
        "%depotFile% - %action% %change% by %user%@%client% *locked*"};
    static constexpr ErrorId ShortOtherExcl = {ErrorOf(MsgGroup::Server, 363, E_INFO, EV_NONE, 5),
        "%depotFile% - %action% %change% by %user%@%client% *exclusive*"};
    static constexpr ErrorId ShortOther = {ErrorOf(MsgGroup::Server, 364, E_INFO, EV_NONE, 5),
        "%depotFile% - %action% %change% by %user%@%client%"};
    // Drops user and client, so it takes three values where ShortOtherLocked takes five.
    static constexpr ErrorId ShortOwnLocked = {ErrorOf(MsgGroup::Server, 365, E_INFO, EV_NONE, 3),
        "%depotFile% - %action% %change% *locked*"};
    static constexpr ErrorId ShortOwnExcl = {ErrorOf(MsgGroup::Server, 366, E_INFO, EV_NONE, 3),
        "%depotFile% - %action% %change% *exclusive*"};
    static constexpr ErrorId ShortOwn = {ErrorOf(MsgGroup::Server, 367, E_INFO, EV_NONE, 3),
        "%depotFile% - %action% %change%"};
    // No separator stands between %depotFile% and %workRev%, so the revision value must bring its
    // own, as in //depot/a.c#3.
    static constexpr ErrorId LongOtherLocked = {ErrorOf(MsgGroup::Server, 368, E_INFO, EV_NONE, 7),
        "%depotFile%%workRev% - %action% %change% (%type%) by %user%@%client% *locked*"};
    // Its number, 1011, lies outside the run of its neighbours. Ids are compared by number, so it
    // must not be renumbered to fit.
    static constexpr ErrorId LongOtherExcl = {ErrorOf(MsgGroup::Server, 1011, E_INFO, EV_NONE, 7),
        "%depotFile%%workRev% - %action% %change% (%type%) by %user%@%client% *exclusive*"};
    static constexpr ErrorId LongOther = {ErrorOf(MsgGroup::Server, 370, E_INFO, EV_NONE, 7),
        "%depotFile%%workRev% - %action% %change% (%type%) by %user%@%client%"};
    static constexpr ErrorId LongOwnLocked = {ErrorOf(MsgGroup::Server, 371, E_INFO, EV_NONE, 5),
        "%depotFile%%workRev% - %action% %change% (%type%) *locked*"};
    static constexpr ErrorId LongOwnExcl = {ErrorOf(MsgGroup::Server, 372, E_INFO, EV_NONE, 5),
        "%depotFile%%workRev% - %action% %change% (%type%) *exclusive*"};
    static constexpr ErrorId LongOwn = {ErrorOf(MsgGroup::Server, 373, E_INFO, EV_NONE, 5),
        "%depotFile%%workRev% - %action% %change% (%type%)"};
    // clang-format on
};

// Messages of the have listing.
struct MsgUserHave {
    // clang-format off
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Server, 374, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - %lp%"};
    // The bracket picks its left half when %argc% has a value and its right half when it is empty:
    // "a.c - file(s) not on client." or "File(s) not on client."
    static constexpr ErrorId NotOnClient = {ErrorOf(MsgGroup::Server, 375, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not on client."};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 376, E_FAILED, EV_USAGE, 0),
        "Usage: %'have [files...]'%"};
    // clang-format on
};
