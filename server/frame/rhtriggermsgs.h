// Messages of the trigger runner: the server's group.
#pragma once

#include "server/forms/rhspecmsgs.h"
#include "support/error.h"
#include "support/msggroups.h"

// Defines the messages the trigger runner reports, tying codes of the server group to texts whose
// %name% parameters the caller fills in. The last argument of ErrorOf matches the number of
// parameters in the text, so the two change together; ValidationFailed is a reference, so it
// shares code and text with the form message.
struct MsgTrigger {
    // "'%trigger%' validation failed: %result%" is MsgRhSpec::TriggerFailed.
    static constexpr const ErrorId &ValidationFailed = MsgRhSpec::TriggerFailed;
    // clang-format off
    static constexpr ErrorId Result = {ErrorOf(MsgGroup::Server, 550, E_INFO, 5, 1), "%result%"};
    static constexpr ErrorId Indecipherable = {ErrorOf(MsgGroup::Server, 675, E_FAILED, EV_ADMIN, 2),
        "A server-side trigger ('%trigger%') produced indecipherable output (%type%)"};
    static constexpr ErrorId Lapse = {ErrorOf(MsgGroup::Server, 57, E_INFO, EV_NONE, 2), "%command%\n%text%"};
    static constexpr ErrorId ExecutionFailed = {ErrorOf(MsgGroup::Server, 551, E_FAILED, EV_NONE, 0),
        "Trigger execution failed -- fix problems then retry the operation."};
    static constexpr ErrorId NoTriggerNamed = {ErrorOf(MsgGroup::Server, 934, E_FAILED, EV_UNKNOWN, 2),
        "No trigger of type '%type%' named '%trigger%' found."};
    // clang-format on
};
