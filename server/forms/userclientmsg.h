// Messages of the client, label, branch, labelsync and tag commands'
// request side.
#pragma once

#include "support/error.h"

// Holds the message constants for the request side of the client, label, branch, labelsync and tag
// commands. A command picks the usage text of the mode the user asked for, so a wrong "client -d"
// shows the delete syntax and not the whole list. Except for ClientExists the texts take no
// arguments and have the count 0. The numbers belong to the Server group as a whole, so a new one
// must be free there and not just in this struct.
struct MsgUserClient {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 400, E_FAILED, EV_USAGE, 0),
        "Usage: %'client [ -d -f -Fs -i -o -s ] [ -T type ] [ -t template | -S stream ] [ -c change ] [ "
        "clientname ]'%"};
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 401, E_FAILED, EV_USAGE, 0),
        "Usage: %'client -i [ -f ]'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 402, E_FAILED, EV_USAGE, 0),
        "Usage: %'client -o [ -t template ] clientname'%"};
    // Set when -s comes without a template or stream, or together with -d or -F.
    static constexpr ErrorId UsageSwitch = {ErrorOf(MsgGroup::Server, 403, E_FAILED, EV_USAGE, 0),
        "Usage: %'client -s [ -f ] -t template | -S stream [ clientname ]'%"};
    // Also used for an -F that is not part of a forced delete or whose value does not start with
    // "s".
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 404, E_FAILED, EV_USAGE, 0),
        "Usage: %'client -d [ -f [ -Fs ] ] clientname'%"};
    // Set when -F is combined with -S or -c, whichever of the modes that let it through is in use.
    static constexpr ErrorId UsageStream = {ErrorOf(MsgGroup::Server, 405, E_FAILED, EV_USAGE, 0),
        "Usage: %'client -S stream [ [ -c change ] -o ] [ clientname ]'%"};
    // EV_CONTEXT and not EV_USAGE: the command line is right, but the server it runs on has no id
    // to bind the client to.
    static constexpr ErrorId BoundNeedsIdentity = {ErrorOf(MsgGroup::Server, 406, E_FAILED, EV_CONTEXT, 0),
        "Bound client must be created on a server with a fixed identity."};
    // The one message here with an argument; the caller must add the client's name with <<. It
    // answers "client -i -x" when the client is already there.
    static constexpr ErrorId ClientExists = {ErrorOf(MsgGroup::Server, 407, E_FAILED, EV_USAGE, 1),
        "Client %client% already exists."};

    static constexpr ErrorId UsageLabel = {ErrorOf(MsgGroup::Server, 410, E_FAILED, EV_USAGE, 0),
        "Usage: %'label [ -d -f -g -i -o -t template ] labelname'%"};
    static constexpr ErrorId UsageLabelInput = {ErrorOf(MsgGroup::Server, 411, E_FAILED, EV_USAGE, 0),
        "Usage: %'label -i [ -f -g ]'%"};
    static constexpr ErrorId UsageLabelOutput = {ErrorOf(MsgGroup::Server, 412, E_FAILED, EV_USAGE, 0),
        "Usage: %'label -o [ -t template ] labelname'%"};
    static constexpr ErrorId UsageLabelDelete = {ErrorOf(MsgGroup::Server, 413, E_FAILED, EV_USAGE, 0),
        "Usage: %'label -d [ -f -g ] labelname'%"};

    static constexpr ErrorId UsageBranch = {ErrorOf(MsgGroup::Server, 1015, E_FAILED, EV_USAGE, 0),
        "Usage: %'branch [ -d -f -i -S stream -P parent -o ] branchname'%"};
    static constexpr ErrorId UsageBranchInput = {ErrorOf(MsgGroup::Server, 421, E_FAILED, EV_USAGE, 0),
        "Usage: %'branch -i'%"};
    static constexpr ErrorId UsageBranchOutput = {ErrorOf(MsgGroup::Server, 422, E_FAILED, EV_USAGE, 0),
        "Usage: %'branch [ -S stream [ -P parent ] ] -o branchname'%"};
    static constexpr ErrorId UsageBranchDelete = {ErrorOf(MsgGroup::Server, 423, E_FAILED, EV_USAGE, 0),
        "Usage: %'branch -d [ -f ] branchname'%"};

    static constexpr ErrorId UsageLabelsync = {ErrorOf(MsgGroup::Server, 430, E_FAILED, EV_USAGE, 0),
        "Usage: %'labelsync [-a -d -g -n -q] -l label [files...]'%"};
    static constexpr ErrorId UsageTag = {ErrorOf(MsgGroup::Server, 431, E_FAILED, EV_USAGE, 0),
        "Usage: %'tag [-d -g -n -U] -l label files...'%"};
    // The option letters are enclosed one by one, so the words around them remain ordinary text.
    static constexpr ErrorId AddAndDelete = {ErrorOf(MsgGroup::Server, 432, E_FAILED, EV_USAGE, 0),
        "Can't add (%'-a'%) and delete (%'-d'%) at the same time."};
    // clang-format on
};
