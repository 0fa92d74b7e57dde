// Messages of the stream commands.
#pragma once

#include "support/error.h"

// Gives constant texts to the stream commands, to the branches, labels and clients lists and to
// the interactive resolve of a stream spec. Usages are E_FAILED with 0 arguments, results and
// prompts are E_INFO, and the out-of-date notice is the one E_WARN. Numbers come from both the
// Server and the Dm group, in blocks that do not follow the order of the text. The resolve
// constants work as a set: the options, a line for each action, the help and the prompts.
struct MsgUserStreams {
    // clang-format off
    static constexpr ErrorId UsageStreams = {ErrorOf(MsgGroup::Server, 975, E_FAILED, EV_USAGE, 0),
        "Usage: %'streams [ -U -F filter -T fields -m max ] [ streamPath... ]'%"};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 976, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream [ -d -i -o -P parent -t type -v ] [ -f ] [ streamname ]'%"};
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 977, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream -i [ -f ]'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 978, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream [ -P parent -t type ] -o streamname'%"};
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 979, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream -d [ -f ] streamname'%"};
    // Here -t stands outside the brackets, while the general usage has it as optional: this text
    // is for a call that has to name a type.
    static constexpr ErrorId UsageNeedsType = {ErrorOf(MsgGroup::Server, 980, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream [ -P parent ] -t type streamname'%"};
    // The bracketed haveChange counts as an argument like stream does, hence 2.
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::Server, 981, E_INFO, EV_NONE, 2),
        "Stream %stream%[@%haveChange%] - opened on this client"};
    static constexpr ErrorId Reverted = {ErrorOf(MsgGroup::Server, 982, E_INFO, EV_NONE, 1),
        "Stream %stream% reverted."};
    static constexpr ErrorId Shelved = {ErrorOf(MsgGroup::Server, 983, E_INFO, EV_NONE, 1),
        "Stream %stream% shelved."};
    static constexpr ErrorId Unshelved = {ErrorOf(MsgGroup::Server, 984, E_INFO, EV_NONE, 1),
        "Stream %stream% unshelved."};
    // A warning, not an info line like the results above: code that stops at E_WARN or worse, as
    // the form flow in rhspec.cc does, stops on this one.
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
    // The count is 5 although six words stand between percent signs: domainType, domainName,
    // updateDate, domainMount and description are filled in, while root is inside %' and '% and
    // prints as it is.
    static constexpr ErrorId ClientLine = {ErrorOf(MsgGroup::Dm, 646, E_INFO, EV_NONE, 5),
        "%domainType% %domainName% %updateDate% %'root'% %domainMount% '%description%'"};
    // The client line without the literal root and the domainMount value, so 4 arguments.
    static constexpr ErrorId DomainLine = {ErrorOf(MsgGroup::Dm, 647, E_INFO, EV_NONE, 4),
        "%domainType% %domainName% %updateDate% '%description%'"};

    // Resolving an opened stream spec.
    static constexpr ErrorId UsageResolve = {ErrorOf(MsgGroup::Dm, 650, E_FAILED, EV_USAGE, 0),
        "Usage: %'stream resolve [ -af -am -as -at -ay -n -o ]'%"};
    // Only localFile and resolveType are arguments; the release number and the command are literal
    // spans.
    static constexpr ErrorId UpgradeForResolve = {ErrorOf(MsgGroup::Dm, 651, E_FAILED, EV_UPGRADE, 2),
        "%localFile% - upgrade to a %'2011.1'% or later client to perform an interactive %resolveType% resolve, "
        "or use %'resolve -a'%."};

    // The prompts of an interactive stream resolve, sent as texts the
    // client fills in.
    static constexpr ErrorId OptAuto = {ErrorOf(MsgGroup::Dm, 342, E_INFO, EV_NONE, 0), "a"};
    static constexpr ErrorId OptHelp = {ErrorOf(MsgGroup::Dm, 343, E_INFO, EV_NONE, 0), "?"};
    static constexpr ErrorId OptMerge = {ErrorOf(MsgGroup::Dm, 344, E_INFO, EV_NONE, 0), "am"};
    static constexpr ErrorId OptSkip = {ErrorOf(MsgGroup::Dm, 345, E_INFO, EV_NONE, 0), "s"};
    static constexpr ErrorId OptTheirs = {ErrorOf(MsgGroup::Dm, 346, E_INFO, EV_NONE, 0), "at"};
    static constexpr ErrorId OptYours = {ErrorOf(MsgGroup::Dm, 347, E_INFO, EV_NONE, 0), "ay"};
    static constexpr ErrorId PromptMerge = {ErrorOf(MsgGroup::Dm, 348, E_INFO, EV_NONE, 1), "am: %resolveAction%"};
    static constexpr ErrorId PromptTheirs = {ErrorOf(MsgGroup::Dm, 349, E_INFO, EV_NONE, 1), "at: %resolveAction%"};
    static constexpr ErrorId PromptYours = {ErrorOf(MsgGroup::Dm, 350, E_INFO, EV_NONE, 1), "ay: %resolveAction%"};
    static constexpr ErrorId PromptType = {ErrorOf(MsgGroup::Dm, 351, E_INFO, EV_NONE, 1), "%resolveType%:"};
    // The single quotes here are outside the percent signs, so they print as quotes and option is
    // still an argument, unlike a %' span.
    static constexpr ErrorId UserError = {ErrorOf(MsgGroup::Dm, 352, E_INFO, EV_NONE, 1),
        "'%option%' is not an option."};
    static constexpr ErrorId UserHelp = {ErrorOf(MsgGroup::Dm, 353, E_INFO, EV_NONE, 1),
        "%resolveType% options:\n\n    Accept:\n            at              Keep action from their file.\n"
        "            ay              Keep only action from your file.\n            am              Keep merged "
        "action.\n            a               Keep autoselected action.\n\n    Misc:\n            s               "
        "Skip this file.\n            h               Print this help message.\n            ^C              Quit "
        "the resolve operation.\n"};
    static constexpr ErrorId UserPrompt = {ErrorOf(MsgGroup::Dm, 354, E_INFO, EV_NONE, 1),
        "Accept(a) Skip(s) Help(?) %option%: "};
    // Offers at and ay but neither am nor the plain a, for a resolve that has no merged action to
    // accept.
    static constexpr ErrorId UserPromptNoMerge = {ErrorOf(MsgGroup::Dm, 355, E_INFO, EV_NONE, 1),
        "Accept(at/ay) Skip(s) Help(?) %option%: "};
    // clang-format on
};
