// Messages of shelves moved between edge and commit servers: the
// replication group, uniques 500-549 and 553-559.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Constant ids for failures while shelves and their archives move between servers; all are
// E_FAILED. EV_ILLEGAL marks data or arguments that break the exchange, EV_TOOBIG a passed byte
// limit and EV_COMM a submit whose outcome is unknown. Order here is not numeric (506 follows
// 508), so look through the whole struct before taking a number.
struct MsgRmtShelf {
    // clang-format off
    static constexpr ErrorId NotTransferred = {ErrorOf(MsgGroup::Replica, 500, E_FAILED, EV_CLIENT, 0),
                                               "Some file(s) could not be transferred from client."};
    static constexpr ErrorId NotRequested = {ErrorOf(MsgGroup::Replica, 501, E_FAILED, EV_ILLEGAL, 3),
                                             "Archive %lbrFile% %lbrRev% (type %lbrType%) was not asked for."};
    static constexpr ErrorId NotCallersShelf = {ErrorOf(MsgGroup::Replica, 502, E_FAILED, EV_PROTECT, 1),
                                                "Change %change% is not a shelf of the calling server."};
    static constexpr ErrorId BadParallelTarget = {ErrorOf(MsgGroup::Replica, 503, E_FAILED, EV_ILLEGAL, 1),
                                                  "Parallel transfers may only come from the calling server's "
                                                  "ExternalAddress, not '%address%'."};
    static constexpr ErrorId ArchiveInUse = {ErrorOf(MsgGroup::Replica, 504, E_FAILED, EV_ILLEGAL, 2),
                                             "Archive %lbrFile% %lbrRev% holds a submitted revision."};
    static constexpr ErrorId ShelfNotAsked = {ErrorOf(MsgGroup::Replica, 505, E_FAILED, EV_ILLEGAL, 0),
                                              "Shelf data arrived that was not asked for."};
    // The text states that nothing was kept, so it holds only where the partial data has been
    // dropped before this is raised. The limit is given in bytes.
    static constexpr ErrorId ShelfTooLarge = {ErrorOf(MsgGroup::Replica, 507, E_FAILED, EV_TOOBIG, 1),
                                              "Shelf data from the master passes %limit% bytes; none of it was kept."};
    // The same limit message for the other sender, the calling server; a separate id keeps the two
    // directions apart.
    static constexpr ErrorId CallerShelfTooLarge = {ErrorOf(MsgGroup::Replica, 508, E_FAILED, EV_TOOBIG, 1),
                                                    "Shelf data from the calling server passes %limit% bytes; "
                                                    "none of it was kept."};
    // The count is 1 although the change appears twice in the text: it counts distinct names, not
    // places.
    static constexpr ErrorId OtherArguments = {ErrorOf(MsgGroup::Replica, 506, E_FAILED, EV_ILLEGAL, 1),
                                               "A submit of shelf %change% for another server takes the "
                                               "arguments '-e %change%' only."};
    // Reports an unknown outcome, not a refusal: the change may already be submitted, so code that
    // meets this id must not treat it as still pending.
    static constexpr ErrorId CutOffUnknown = {ErrorOf(MsgGroup::Replica, 553, E_FAILED, EV_COMM, 1),
                                              "A submit of change %change% was cut off and the commit server "
                                              "cannot tell whether it submitted it -- try again later."};
    // clang-format on
};
