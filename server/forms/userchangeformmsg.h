// Messages of the change and job commands (the server's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the message constants of the change, job and review commands, each a packed code with its
// format text. ErrorOf takes the group, a number, the severity, a category and the count of
// arguments the text expects. A command sets one on an Error and fills its named places with <<,
// so the count, the text and the callers must change together. The structs share the Server
// group's numbers, so a new message needs a number that no other struct of the group uses.
struct MsgUserChange {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 230, E_FAILED, EV_USAGE, 0),
        "Usage: %'change [ -d -i -o -s -t<type> -U<user>] [ -f | -u ] [ [ -O | -I ] changelist# ]'%"};
    // The marks %' and '% enclose words to be typed as they stand. They are not arguments, so the
    // count stays 0 here.
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 231, E_FAILED, EV_USAGE, 0),
        "Usage: %'change -i [ -s ] [ -f | -u ]'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 232, E_FAILED, EV_USAGE, 0),
        "Usage: %'change -o [ -s ] [ -f ] [ [ -O | -I ] changelist# ]'%"};
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 233, E_FAILED, EV_USAGE, 0),
        "Usage: %'change -d [ -f ] [ -O | -I ] changelist#'%"};
    static constexpr ErrorId UsageType = {ErrorOf(MsgGroup::Server, 234, E_FAILED, EV_USAGE, 0),
        "Usage: %'change -t restricted | public [ -U user ] [ -f | -u | -O | -I ] changelist#'%"};
    static constexpr ErrorId UsageUser = {ErrorOf(MsgGroup::Server, 235, E_FAILED, EV_USAGE, 0),
        "Usage: %'change -U user [ -t restricted | public ] [ -f ] changelist#'%"};
    static constexpr ErrorId UsageUserType = {ErrorOf(MsgGroup::Server, 236, E_FAILED, EV_USAGE, 0),
        "Usage: %'change -U user -t restricted | public [ -f ] changelist#'%"};
    // clang-format on
};

// The usage texts are E_FAILED, so setting one makes the command fail. Rebuilt and Word are E_INFO
// with EV_NONE, plain lines of output that leave no failure behind.
struct MsgUserJob {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 240, E_FAILED, EV_USAGE, 0),
        "Usage: %'job [ -d -f -i -o ] [ jobName ]'%"};
    static constexpr ErrorId UsageInput = {ErrorOf(MsgGroup::Server, 241, E_FAILED, EV_USAGE, 0),
        "Usage: %'job -i [ -f ]'%"};
    static constexpr ErrorId UsageOutput = {ErrorOf(MsgGroup::Server, 242, E_FAILED, EV_USAGE, 0),
        "Usage: %'job -o [ jobName ]'%"};
    static constexpr ErrorId UsageDelete = {ErrorOf(MsgGroup::Server, 243, E_FAILED, EV_USAGE, 0),
        "Usage: %'job -d jobName'%"};
    static constexpr ErrorId UsageJobs = {ErrorOf(MsgGroup::Server, 244, E_FAILED, EV_USAGE, 0),
        "Usage: %'jobs [-e query -i -l -m count -r] [files...]'%"};
    // The count is 1 although %status% stands twice: one value fills both places, so "open" shows
    // up after "jobs -s" and again after "status=".
    static constexpr ErrorId NoMoreS = {ErrorOf(MsgGroup::Server, 245, E_FAILED, EV_USAGE, 1),
        "'%'jobs -s'% %status%' no longer supported; use '%'jobs -e status='%%status%."};
    static constexpr ErrorId UsageSearch = {ErrorOf(MsgGroup::Server, 246, E_FAILED, EV_USAGE, 0),
        "Usage: %'search [ -m max ] words ...'%"};
    static constexpr ErrorId Rebuilt = {ErrorOf(MsgGroup::Server, 247, E_INFO, EV_NONE, 1), "%job% ..."};
    static constexpr ErrorId Word = {ErrorOf(MsgGroup::Server, 248, E_INFO, EV_NONE, 1), "%word%"};
    // clang-format on
};

struct MsgUserReview {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 250, E_FAILED, EV_USAGE, 0),
        "Usage: %'review [ -c start_changelist# ] [ -t counter_name ]'%"};
    static constexpr ErrorId UsageReviews = {ErrorOf(MsgGroup::Server, 251, E_FAILED, EV_USAGE, 0),
        "Usage: %'reviews [ -C client ] [ -c changelist# ] [ files... ]'%"};
    // Four arguments in the order change, user, email, full name. The angle brackets and
    // parentheses are plain text around them.
    static constexpr ErrorId ChangeLine = {ErrorOf(MsgGroup::Server, 252, E_INFO, EV_NONE, 4),
        "%change% %user% <%email%> (%fullName%)"};
    // Takes one argument fewer than ChangeLine and starts with the user, so the two can't be fed
    // the same list of values.
    static constexpr ErrorId UserLine = {ErrorOf(MsgGroup::Server, 253, E_INFO, EV_NONE, 3),
        "%user% <%email%> (%fullname%)"};
    // clang-format on
};
