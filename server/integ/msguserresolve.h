// Messages of the resolve commands' request side.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgUserResolve {
    // clang-format off
    static constexpr ErrorId ResolvedUsage = {ErrorOf(MsgGroup::Integ, 240, E_FAILED, EV_USAGE, 0),
        "Usage: %'resolved [ -o ] [files...]'%"};
    static constexpr ErrorId ResolveUsage = {ErrorOf(MsgGroup::Integ, 241, E_FAILED, EV_USAGE, 0),
        "Usage: %'resolve [ -af -am -as -at -ay -A<flags> -c changelist# -d<flags> -f -n -N -o -t -v ] [ files... ]'%"};
    static constexpr ErrorId NoSafeFlag = {ErrorOf(MsgGroup::Integ, 242, E_FAILED, EV_UPGRADE, 0),
        "Your client doesn't support the %'-as'% flag."};
    static constexpr ErrorId NoVerboseFlag = {ErrorOf(MsgGroup::Integ, 243, E_FAILED, EV_UPGRADE, 0),
        "Your client doesn't support the %'-v'% flag."};
    static constexpr ErrorId NotOffered = {ErrorOf(MsgGroup::Integ, 244, E_FAILED, EV_USAGE, 1),
        "Resolve confirmation for index %index% was not asked for by this command."};
    static constexpr ErrorId UnknownStep = {ErrorOf(MsgGroup::Integ, 245, E_FATAL, EV_COMM, 1),
        "Internal function '%function%' unregistered!"};
    static constexpr ErrorId Outcome = {ErrorOf(MsgGroup::Integ, 246, E_INFO, EV_NONE, 3),
        "%toFile% - %how% %fromFile%"};
    static constexpr ErrorId ActionPending = {ErrorOf(MsgGroup::Integ, 247, E_INFO, EV_NONE, 2),
        "%localPath% - %resolveType% resolve is not available yet; left pending."};
    static constexpr ErrorId UpgradeForInteractive = {ErrorOf(MsgGroup::Integ, 248, E_WARN, EV_UPGRADE, 2),
        "%localFile% - upgrade to a %'2011.1'% or later client to perform an interactive %resolveType% resolve, or use %'resolve -a'%."};
    static constexpr ErrorId Reopened = {ErrorOf(MsgGroup::Integ, 249, E_INFO, EV_NONE, 5),
        "%depotFile%%workRev% - reopened[; user %user%][; type %type%][; %change%]"};
    static constexpr ErrorId ReopenedCharset = {ErrorOf(MsgGroup::Integ, 250, E_INFO, EV_NONE, 3),
        "%depotFile%%workRev% - reopened; charset %charset%"};

    static constexpr ErrorId DeleteMoved = {ErrorOf(MsgGroup::Integ, 265, E_WARN, EV_NONE, 1),
        "%clientFile% - can't delete moved file; must undo move first"};

    // The texts of the action prompt.
    static constexpr ErrorId OptAuto = {ErrorOf(MsgGroup::Integ, 251, E_INFO, EV_NONE, 0), "a"};
    static constexpr ErrorId OptHelp = {ErrorOf(MsgGroup::Integ, 252, E_INFO, EV_NONE, 0), "?"};
    static constexpr ErrorId OptMerge = {ErrorOf(MsgGroup::Integ, 253, E_INFO, EV_NONE, 0), "am"};
    static constexpr ErrorId OptSkip = {ErrorOf(MsgGroup::Integ, 254, E_INFO, EV_NONE, 0), "s"};
    static constexpr ErrorId OptTheirs = {ErrorOf(MsgGroup::Integ, 255, E_INFO, EV_NONE, 0), "at"};
    static constexpr ErrorId OptYours = {ErrorOf(MsgGroup::Integ, 256, E_INFO, EV_NONE, 0), "ay"};
    static constexpr ErrorId PromptMerge = {ErrorOf(MsgGroup::Integ, 257, E_INFO, EV_NONE, 1), "am: %resolveAction%"};
    static constexpr ErrorId PromptTheirs = {ErrorOf(MsgGroup::Integ, 258, E_INFO, EV_NONE, 1), "at: %resolveAction%"};
    static constexpr ErrorId PromptYours = {ErrorOf(MsgGroup::Integ, 259, E_INFO, EV_NONE, 1), "ay: %resolveAction%"};
    static constexpr ErrorId PromptType = {ErrorOf(MsgGroup::Integ, 260, E_INFO, EV_NONE, 1), "%resolveType%:"};
    static constexpr ErrorId UserError = {ErrorOf(MsgGroup::Integ, 261, E_INFO, EV_NONE, 1), "'%option%' is not an option."};
    static constexpr ErrorId UserHelp = {ErrorOf(MsgGroup::Integ, 262, E_INFO, EV_NONE, 1),
        "%resolveType% options:\n\n    Accept:\n            at              Keep action from their file.\n            ay              Keep only action from your file.\n            am              Keep merged action.\n            a               Keep autoselected action.\n\n    Misc:\n            s               Skip this file.\n            h               Print this help message.\n            ^C              Quit the resolve operation.\n"};
    static constexpr ErrorId UserPromptChoose = {ErrorOf(MsgGroup::Integ, 263, E_INFO, EV_NONE, 1),
        "Accept(at/ay) Skip(s) Help(?) %option%: "};
    static constexpr ErrorId UserPromptAuto = {ErrorOf(MsgGroup::Integ, 264, E_INFO, EV_NONE, 1),
        "Accept(a) Skip(s) Help(?) %option%: "};
    // clang-format on
};
