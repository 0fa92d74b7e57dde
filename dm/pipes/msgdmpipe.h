// Messages of the data-manager record pipes: the empty reasons their
// stages carry. Numbers the protocol fixes are kept (375, 376); the others
// are 377 and 260-274.
#pragma once

#include "support/error.h"

struct MsgDmPipe {
    // clang-format off
    static constexpr ErrorId NoSuchFile = {ErrorOf(MsgGroup::Dm, 375, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such file(s)."};
    static constexpr ErrorId NotOnClient = {ErrorOf(MsgGroup::Dm, 376, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not on client."};
    static constexpr ErrorId NotOpened = {ErrorOf(MsgGroup::Dm, 377, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not opened on this client."};

    // Revision limits.
    static constexpr ErrorId AtRevision = {ErrorOf(MsgGroup::Dm, 260, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) at that revision."};
    static constexpr ErrorId AboveRevision = {ErrorOf(MsgGroup::Dm, 261, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) above that revision."};
    static constexpr ErrorId BelowRevision = {ErrorOf(MsgGroup::Dm, 262, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) below that revision."};
    static constexpr ErrorId AtChange = {ErrorOf(MsgGroup::Dm, 263, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) at that changelist number."};
    static constexpr ErrorId AboveChange = {ErrorOf(MsgGroup::Dm, 264, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) above those at that changelist number."};
    static constexpr ErrorId BelowChange = {ErrorOf(MsgGroup::Dm, 265, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) below those at that changelist number."};
    static constexpr ErrorId AsOfDate = {ErrorOf(MsgGroup::Dm, 266, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) as of that date."};
    static constexpr ErrorId AfterDate = {ErrorOf(MsgGroup::Dm, 267, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) after that date."};
    static constexpr ErrorId BeforeDate = {ErrorOf(MsgGroup::Dm, 268, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) before that date."};
    static constexpr ErrorId NotInLabel = {ErrorOf(MsgGroup::Dm, 269, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not in label."};
    static constexpr ErrorId AboveLabel = {ErrorOf(MsgGroup::Dm, 270, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) above those in label."};
    static constexpr ErrorId BelowLabel = {ErrorOf(MsgGroup::Dm, 271, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) below those in label."};
    static constexpr ErrorId AboveClient = {ErrorOf(MsgGroup::Dm, 272, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) above those on client."};
    static constexpr ErrorId BelowClient = {ErrorOf(MsgGroup::Dm, 273, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] revision(s) below those on client."};
    static constexpr ErrorId WithAction = {ErrorOf(MsgGroup::Dm, 274, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) with that action."};
    // clang-format on
};
