// Messages of the reconcile, clean and status commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Keeps a usage text for each form of the commands, since the -k forms accept fewer options, and
// reports unusable file names as E_WARN, below the E_FAILED of a usage error.
struct MsgUserReconcile {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 436, E_FAILED, EV_USAGE, 0),
        "Usage: %'reconcile [ -c changelist# ] [ -a -e -d -k -l -f -I -m -n -w ] [files...]'%"};
    static constexpr ErrorId CleanUsage = {ErrorOf(MsgGroup::Server, 437, E_FAILED, EV_USAGE, 0),
        "Usage: %'clean [ -a -d -e -I -l -n ] [ files... ]'%"};
    static constexpr ErrorId StatusUsage = {ErrorOf(MsgGroup::Server, 438, E_FAILED, EV_USAGE, 0),
        "Usage: %'status [ -c changelist# ] [ -A | [ -a -e -d ] | [ -s ] ] [ -f -m -I ] [files...]'%"};
    // Shows -k with files alone, none of the other status options beside it.
    static constexpr ErrorId StatusKeepUsage = {ErrorOf(MsgGroup::Server, 439, E_FAILED, EV_USAGE, 0),
        "Usage: %'status -k [files...]'%"};
    // Unlike StatusKeepUsage, this form still takes -l and -n.
    static constexpr ErrorId KeepUsage = {ErrorOf(MsgGroup::Server, 440, E_FAILED, EV_USAGE, 0),
        "Usage: %'reconcile -k [ -l -n ] [files...]'%"};
    static constexpr ErrorId ClientTooOld = {ErrorOf(MsgGroup::Server, 441, E_FAILED, EV_UPGRADE, 0),
        "Client doesn't have necessary support for %'reconcile'%."};
    // The doubled %% prints as one percent sign; a single one would be read as the start of an
    // argument. The text offers -f as the way past this warning, which IllegalName does not.
    static constexpr ErrorId WildcardName = {ErrorOf(MsgGroup::Server, 442, E_WARN, EV_ILLEGAL, 1),
        "%file% - can't %'reconcile'% filename with wildcards [@#%%*]. Use -f to force %'reconcile'%."};
    static constexpr ErrorId IllegalName = {ErrorOf(MsgGroup::Server, 444, E_WARN, EV_ILLEGAL, 1),
        "%file% - can't %'reconcile'% filename with illegal characters."};
    // clang-format on
};
