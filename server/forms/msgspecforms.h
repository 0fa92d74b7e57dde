// Messages of the spec, remote and property commands.
#pragma once

#include "support/error.h"

// Constant message ids for three command families, one struct each, with usage errors, result
// lines and listing lines. All share the Server group, and their numbers run from 552 to 567
// across the structs without a gap, so a message added in the middle cannot simply take the next
// number. The last number of each entry matches the count of named parameters in its text.
struct MsgSpecForms {
    // clang-format off
    static constexpr ErrorId UsageJobspec = {ErrorOf(MsgGroup::Server, 552, E_FAILED, EV_USAGE, 0),
        "Usage: %'jobspec [ -i -o ]'%"};
    static constexpr ErrorId UsageSpec = {ErrorOf(MsgGroup::Server, 553, E_FAILED, EV_USAGE, 0),
        "Usage: %'spec [ -d | -i | -o ] type'%"};
    // clang-format on
};

struct MsgProperty {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 554, E_FAILED, EV_USAGE, 0),
        "Usage: %'property [ -a -n name -v value | -d -n name | -l [ -n name ] ] [ -s sequence ] [ -u user | -g "
        "group ] [ -A ] [ -F filter -T taglist -m max ]'%"};
    static constexpr ErrorId Set = {ErrorOf(MsgGroup::Server, 555, E_INFO, EV_NONE, 2),
        "Property %settingName% %action%."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Server, 556, E_INFO, EV_NONE, 1),
        "Property %settingName% deleted."};
    // Five parameters, though the part in square brackets appears only when appliesTo has a value,
    // so an entry without one shows just its type between the parentheses.
    static constexpr ErrorId LineAll = {ErrorOf(MsgGroup::Server, 557, E_INFO, EV_NONE, 5),
        "%settingName% = %settingNalue% (%appliesToType%[ %appliesTo%]) [%sequence%]"};
    static constexpr ErrorId LineAny = {ErrorOf(MsgGroup::Server, 558, E_INFO, EV_NONE, 2),
        "%settingName% = %settingNalue%"};
    static constexpr ErrorId LineUser = {ErrorOf(MsgGroup::Server, 559, E_INFO, EV_NONE, 3),
        "%settingName% = %settingNalue% (user %userName%)"};
    static constexpr ErrorId LineGroup = {ErrorOf(MsgGroup::Server, 560, E_INFO, EV_NONE, 3),
        "%settingName% = %settingNalue% (group %groupName%)"};
    // The name is optional: with "x" the text reads "x - no such property.", without one "No such
    // property.". It is a warning of the empty kind, not a failure like the usage errors.
    static constexpr ErrorId NoSuch = {ErrorOf(MsgGroup::Server, 561, E_WARN, EV_EMPTY, 1),
        "[%settingName% - no|No] such property."};
    // clang-format on
};

struct MsgRemoteCmd {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 562, E_FAILED, EV_USAGE, 0),
        "Usage: %'remote [ -i -o -d -f ] [ remoteID ]'%"};
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 563, E_FAILED, EV_USAGE, 0),
        "Usage: %'remote -i'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 564, E_FAILED, EV_USAGE, 0),
        "Usage: %'remote -o remoteID'%"};
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 565, E_FAILED, EV_USAGE, 0),
        "Usage: %'remote -d [ -f ] remoteID'%"};
    static constexpr ErrorId UsageList = {ErrorOf(MsgGroup::Server, 566, E_FAILED, EV_USAGE, 0),
        "Usage: %'remotes [[-e|-E] nameFilter -m max -u user]'%"};
    // The single quotes around the description are part of the output, so an empty one still shows
    // as ''.
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Server, 567, E_INFO, EV_NONE, 3),
        "%remoteID% %address% '%description%'"};
    // clang-format on
};
