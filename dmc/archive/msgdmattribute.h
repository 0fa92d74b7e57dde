// Messages of the attribute command and its target selection.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the usage, refusal and per-file result messages for setting and clearing attributes. The
// result lines share one argument order of file, revision and name, so they differ only in the
// closing word and the number.
struct MsgDmAttribute {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 412, E_FAILED, EV_USAGE, 0),
        "Usage: %'attribute [-e -f -p] -n name [-v value] files...'%"};
    static constexpr ErrorId InputUsage = {ErrorOf(MsgGroup::Archive, 413, E_FAILED, EV_USAGE, 0),
        "Usage: %'attribute -i [-e -f -p] -n name [file]'%"};
    static constexpr ErrorId EdgePropagating = {ErrorOf(MsgGroup::Archive, 414, E_FAILED, EV_ILLEGAL, 0),
        "Cannot add or change propagating attributes on pending files from an edge server."};
    // Classed EV_NOTYET, not EV_ILLEGAL like EdgePropagating: this refusal depends on files being
    // open at the moment, the other on the kind of server.
    static constexpr ErrorId OpenedPropagating = {ErrorOf(MsgGroup::Archive, 415, E_FAILED, EV_NOTYET, 0),
        "Cannot set propagating traits on currently opened file(s)."};
    static constexpr ErrorId Set = {ErrorOf(MsgGroup::Archive, 416, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - %name% set"};
    static constexpr ErrorId Cleared = {ErrorOf(MsgGroup::Archive, 417, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - %name% cleared"};
    static constexpr ErrorId NotSet = {ErrorOf(MsgGroup::Archive, 418, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - %name% not set"};
    // clang-format on
};
