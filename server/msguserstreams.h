// Messages of the stream commands.
#pragma once

#include "support/error.h"

// Defines the texts and codes with which stream commands, and the branch, label and client lists,
// report results and misuse. Each entry is a compile-time constant pairing a code built by ErrorOf
// with a format string; the code packs group, number within the group, severity, generic category
// and argument count. Results are E_INFO, misuse is E_FAILED with EV_USAGE. The last number must
// match the %name% arguments in the text, so change the two together.
struct MsgUserStreams {
    static constexpr ErrorId UsageStreams = {ErrorOf(MsgGroup::Server, 975, E_FAILED, EV_USAGE, 0),
        "Usage: %'streams [ -U -F filter -T fields -m max ] [ streamPath... ]'%"};
    // The general form, where the name is optional. The four usages after it each narrow it to one
    // way of calling, so a changed flag usually has to be changed in both places.
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 976, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream [ -d -i -o -P parent -t type -v ] [ -f ] [ streamname ]'%"};
    // This form takes no stream name, while the -o and -d forms require one.
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 977, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream -i [ -f ]'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 978, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream [ -P parent -t type ] -o streamname'%"};
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 979, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream -d [ -f ] streamname'%"};
    // Here -t stands outside the brackets: the type is mandatory and only the parent may be left
    // out.
    static constexpr ErrorId UsageNeedsType = {ErrorOf(MsgGroup::Server, 980, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream [ -P parent ] -t type streamname'%"};
    // Takes two arguments, the stream and then the have change, hence the count of 2.
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::Server, 981, E_INFO, EV_NONE, 2),
        "Stream %stream%[@%haveChange%] - opened on this client"};
    static constexpr ErrorId Reverted = {ErrorOf(MsgGroup::Server, 982, E_INFO, EV_NONE, 1),
        "Stream %stream% reverted."};
    static constexpr ErrorId Shelved = {ErrorOf(MsgGroup::Server, 983, E_INFO, EV_NONE, 1),
        "Stream %stream% shelved."};
    static constexpr ErrorId Unshelved = {ErrorOf(MsgGroup::Server, 984, E_INFO, EV_NONE, 1),
        "Stream %stream% unshelved."};
    // Numbers belong to their group, so 772 in the Dm group does not continue 984 in the Server
    // group.
    static constexpr ErrorId OutOfDate = {ErrorOf(MsgGroup::Dm, 772, E_WARN, EV_NOTYET, 1),
        "Stream %stream% is out of date; run 'q9 stream resolve'."};
    static constexpr ErrorId UsageEdit = {ErrorOf(MsgGroup::Dm, 773, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream edit'%"};
    static constexpr ErrorId UsageRevert = {ErrorOf(MsgGroup::Dm, 774, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream revert'%"};
    static constexpr ErrorId UsageShelve = {ErrorOf(MsgGroup::Dm, 775, E_FAILED, EV_USAGE, 0),
        "Usage: q9 stream shelve change"};
    static constexpr ErrorId UsageUnshelve = {ErrorOf(MsgGroup::Dm, 776, E_FAILED, EV_USAGE, 0),
        "Usage: q9 stream unshelve change"};

    // The domain lists.
    static constexpr ErrorId UsageBranches = {ErrorOf(MsgGroup::Dm, 777, E_FAILED, EV_USAGE, 0),
        "Usage: %'branches [ -t ] [ -u user ] [ [-e|-E] query -m max ]'%"};
    static constexpr ErrorId UsageLabels = {ErrorOf(MsgGroup::Dm, 778, E_FAILED, EV_USAGE, 0),
        "Usage: %'labels [ -t ] [ -u user ] [ -U ] [ [-e|-E] nameFilter -m max ] [ -a | -s serverID ] "
        "[ file[revRange] ]'%"};
    static constexpr ErrorId UsageClients = {ErrorOf(MsgGroup::Dm, 779, E_FAILED, EV_USAGE, 0),
        "Usage: %'clients [ -t ] [ -u user ] [ -U ] [ [-e|-E] query -m max ] [ -a | -s serverID ] [ -S stream ]'%"};
    // Counts five arguments although six marked items appear: root stands between %' and '%, which
    // encloses literal text and takes no argument.
    static constexpr ErrorId ClientLine = {ErrorOf(MsgGroup::Dm, 646, E_INFO, EV_NONE, 5),
        "%domainType% %domainName% %updateDate% %'root'% %domainMount% '%description%'"};
    // The client line without its root and mount, which leaves four arguments.
    static constexpr ErrorId DomainLine = {ErrorOf(MsgGroup::Dm, 647, E_INFO, EV_NONE, 4),
        "%domainType% %domainName% %updateDate% '%description%'"};

    // Resolving an opened stream spec.
    static constexpr ErrorId UsageResolve = {ErrorOf(MsgGroup::Dm, 650, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream resolve [ -af -am -as -at -ay -n -o ]'%"};
    // Only localFile and resolveType are arguments; the release number and the resolve -a hint are
    // literal text.
    static constexpr ErrorId UpgradeForResolve = {ErrorOf(MsgGroup::Dm, 651, E_FAILED, EV_UPGRADE, 2),
        "%localFile% - upgrade to a %'2011.1'% or later client to perform an interactive %resolveType% resolve, "
        "or use %'resolve -a'%."};
};
