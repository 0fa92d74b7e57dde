// Messages of the tangent data procedure.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines two E_FAILED refusals, for a depot name already taken and for a file in the wrong place,
// and two E_INFO lines that report what happened to each revision.
struct MsgDmTangent {
    // clang-format off
    static constexpr ErrorId DepotExists = {ErrorOf(MsgGroup::Dm, 308, E_FAILED, EV_FAULT, 1),
        "A %depotType% depot called '%'tangent'%' already exists; must create a new %'tangent'% depot."};
    // The place is put after "in a", so it has to be a noun that reads correctly there.
    static constexpr ErrorId BadPlace = {ErrorOf(MsgGroup::Dm, 309, E_FAILED, EV_FAULT, 2),
        "Can't create a tangent of %depotFile% because it is in a %badPlace%."};
    static constexpr ErrorId Branched = {ErrorOf(MsgGroup::Dm, 310, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - branched to tangent"};
    static constexpr ErrorId Relocated = {ErrorOf(MsgGroup::Dm, 311, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - relocated to tangent"};
    // clang-format on
};
