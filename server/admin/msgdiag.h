// Messages of the small diagnostic commands: ping, dbschema, diskspace,
// index, help, bgtask, where and journals (the server's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the texts of several small commands as constants in the server group, each command with
// its own usage text or result lines. Numbers run from 270 to 287, then jump to 568 and 569. The
// last number given to ErrorOf counts the %name% parameters and must follow any change of the
// text; what stands between %' and '% is literal and adds nothing to it.
struct MsgDiag {
    // clang-format off
    static constexpr ErrorId PingUsage = {ErrorOf(MsgGroup::Server, 270, E_FAILED, EV_USAGE, 0),
        "Usage: %'ping [ -f -p ] [ -i iterations ] [ -t seconds ] [ -c messages] [ -s server_message_size ] [-r client_message_size]'%"};
    static constexpr ErrorId PingInvalid = {ErrorOf(MsgGroup::Server, 271, E_FAILED, EV_NONE, 0),
        "Invalid ping parameter"};
    static constexpr ErrorId PingRemoteBuffers = {ErrorOf(MsgGroup::Server, 272, E_FAILED, EV_NONE, 0),
        "ping remote buffers requires 9.2"};
    // Four ping results cover two choices: time first or count first, each with or without the
    // message size. The forms with a size take three parameters, the others two.
    static constexpr ErrorId PingCount = {ErrorOf(MsgGroup::Server, 273, E_INFO, EV_NONE, 2),
        "%time% for %fileCount%  messages"};
    static constexpr ErrorId PingCountSize = {ErrorOf(MsgGroup::Server, 274, E_INFO, EV_NONE, 3),
        "%time% for %fileCount% messages of %fileSize% characters"};
    static constexpr ErrorId PingTime = {ErrorOf(MsgGroup::Server, 275, E_INFO, EV_NONE, 2),
        "%fileCount% messages in %time%"};
    static constexpr ErrorId PingTimeSize = {ErrorOf(MsgGroup::Server, 276, E_INFO, EV_NONE, 3),
        "%fileCount% messages of %fileSize% characters in %time%"};
    static constexpr ErrorId DiskspaceUsage = {ErrorOf(MsgGroup::Server, 277, E_FAILED, EV_USAGE, 0),
        "Usage: %'diskspace [ Q9ROOT | Q9JOURNAL | Q9LOG | TEMP | depot ]'%"};
    // The two percent signs after the last parameter print as one, so a pctUsed of 42 reads "(42%
    // full)".
    static constexpr ErrorId DiskspaceLine = {ErrorOf(MsgGroup::Server, 278, E_INFO, EV_NONE, 6),
        "%name% (type %fsType%) : %freeBytes% free, %usedBytes% used, %totalBytes% total (%pctUsed%%% full)"};
    static constexpr ErrorId IndexUsage = {ErrorOf(MsgGroup::Server, 279, E_FAILED, EV_USAGE, 0),
        "Usage: %'index [ -a attrib ] [ -d ] name'%"};
    static constexpr ErrorId IndexDone = {ErrorOf(MsgGroup::Server, 280, E_INFO, EV_NONE, 1),
        "%value% words added/deleted."};
    static constexpr ErrorId HelpUsage = {ErrorOf(MsgGroup::Server, 281, E_FAILED, EV_USAGE, 0),
        "Usage: %'help [command ...]'%"};
    static constexpr ErrorId NoHelp = {ErrorOf(MsgGroup::Server, 282, E_FAILED, EV_USAGE, 1),
        "No help for %command%."};
    static constexpr ErrorId NoGraphHelp = {ErrorOf(MsgGroup::Server, 283, E_FAILED, EV_USAGE, 1),
        "No graph specific help for %command%."};
    // Unlike the other usage texts here, this one is not wrapped in %' and '%.
    static constexpr ErrorId BgtaskUsage = {ErrorOf(MsgGroup::Server, 284, E_FAILED, EV_USAGE, 0),
        "Usage: bgtask [ -b -d -f -i -m -w ] [ -e -t ]"};
    // EV_UNKNOWN rather than EV_USAGE: the command was well formed, but the trigger it names was
    // not found.
    static constexpr ErrorId NoBgtaskTrigger = {ErrorOf(MsgGroup::Server, 285, E_FAILED, EV_UNKNOWN, 2),
        "No trigger of type '%type%' named '%trigger%' found."};
    static constexpr ErrorId BgtaskRunning = {ErrorOf(MsgGroup::Server, 286, E_INFO, EV_NONE, 1),
        "Running task with server PID %pid%."};
    // Informational, since another try follows: retry 2 of tries 5 prints "Retry 2/5".
    static constexpr ErrorId BgtaskRetry = {ErrorOf(MsgGroup::Server, 287, E_INFO, EV_NONE, 4),
        "Retry %retry%/%tries% of failed task '%task%':  %error%"};
    // The numbers right after 287 belong to MsgDbMaint (288 to 298), so these two continue at 568;
    // a number must not be used twice within the group.
    static constexpr ErrorId WhereUsage = {ErrorOf(MsgGroup::Server, 568, E_FAILED, EV_USAGE, 0),
        "Usage: %'where [files...]'%"};
    static constexpr ErrorId JournalsUsage = {ErrorOf(MsgGroup::Server, 569, E_FAILED, EV_USAGE, 0),
        "Usage: %'journals [-T field...] [-F filter] [-m max]'%"};
    // clang-format on
};
