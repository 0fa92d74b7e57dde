// Messages of the integration engines.
#pragma once

#include "support/error.h"

// Warnings with codes 1 to 4 of the Integ group, classed EV_EMPTY. Each takes the single argument
// argc and carries two openings split by a bar: one that starts with the argument, and a
// capitalised one that stands without it.
struct MsgDmInteg {
    // clang-format off
    static constexpr ErrorId AllIntegrated = {ErrorOf(MsgGroup::Integ, 1, E_WARN, EV_EMPTY, 1),
        "[%argc% - all|All] revision(s) already integrated."};
    static constexpr ErrorId AllIntegratedPending = {ErrorOf(MsgGroup::Integ, 2, E_WARN, EV_EMPTY, 1),
        "[%argc% - all|All] revision(s) already integrated in pending changelist."};
    static constexpr ErrorId MoveDeleteAlone = {ErrorOf(MsgGroup::Integ, 3, E_WARN, EV_EMPTY, 1),
        "[%argc% - move/delete(s)|Move/delete(s)] must be integrated along with matching move/add(s)."};
    static constexpr ErrorId UpToDate = {ErrorOf(MsgGroup::Integ, 4, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] up-to-date."};
    // clang-format on
};
