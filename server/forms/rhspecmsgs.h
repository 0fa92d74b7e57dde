// Messages of the form edit flow, the spec depot archive, the form
// commands and tagged output.
#pragma once

#include "support/error.h"

struct MsgRhSpec {
    // clang-format off
    static constexpr ErrorId OldWinGui = {ErrorOf(MsgGroup::Server, 450, E_FAILED, EV_UPGRADE, 0),
        "Must upgrade past %'97.3'% q9win for this operation."};
    static constexpr ErrorId OldWinGuiJobs = {ErrorOf(MsgGroup::Server, 451, E_FAILED, EV_UPGRADE, 0),
        "Must upgrade to %'98.2'% q9win to access jobs."};
    static constexpr ErrorId FormOutParse = {ErrorOf(MsgGroup::Server, 452, E_FAILED, EV_FAULT, 0),
        "Error parsing form text; check form-out triggers?"};
    static constexpr ErrorId SpecError = {ErrorOf(MsgGroup::Server, 453, E_FAILED, EV_USAGE, 1),
        "Error in %domain% specification."};
    static constexpr ErrorId NotCorrected = {ErrorOf(MsgGroup::Server, 454, E_INFO, EV_NONE, 0),
        "Specification not corrected -- giving up."};
    static constexpr ErrorId SubmitFixFailed = {ErrorOf(MsgGroup::Server, 1014, E_FAILED, EV_USAGE, 1),
        "Submit validation failed -- fix problems then use '%'q9 submit -c'% %change%'."};
    static constexpr ErrorId ShelvedInChange = {ErrorOf(MsgGroup::Server, 456, E_INFO, EV_NONE, 1),
        "File(s) shelved in change %change%"};
    static constexpr ErrorId ArchiveFailed = {ErrorOf(MsgGroup::Server, 457, E_WARN, EV_FAULT, 1),
        "Warning: couldn't archive to spec depot (%lbrFile%)"};
    static constexpr ErrorId UsageTypemap = {ErrorOf(MsgGroup::Server, 458, E_FAILED, EV_USAGE, 0),
        "Usage: %'typemap [ -i | -o ]'%"};
    static constexpr ErrorId UsageTriggers = {ErrorOf(MsgGroup::Server, 459, E_FAILED, EV_USAGE, 0),
        "Usage: %'triggers [ -i | -o ]'%"};
    static constexpr ErrorId NoSuchField = {ErrorOf(MsgGroup::Server, 460, E_FAILED, EV_UNKNOWN, 1),
        "Field %field% doesn't exist."};
    static constexpr ErrorId EmptyFields = {ErrorOf(MsgGroup::Server, 461, E_FAILED, EV_USAGE, 0),
        "The list of fields may not be empty."};
    // A filter's regular expression gave up before it could decide.
    static constexpr ErrorId FilterTooCostly = {ErrorOf(MsgGroup::Server, 462, E_FAILED, EV_ADMIN, 1),
        "Filter pattern '%pattern%' is too costly to evaluate."};
    // A form trigger that failed (the trigger runner's message).
    static constexpr ErrorId TriggerFailed = {ErrorOf(MsgGroup::Server, 47, E_FAILED, 5, 2),
        "'%trigger%' validation failed: %result%"};
    // Trigger input files.
    static constexpr ErrorId FormFileFailed = {ErrorOf(MsgGroup::Server, 463, E_FAILED, EV_FAULT, 1),
        "Can't write the form text for a trigger: %reason%"};
    // clang-format on
};
