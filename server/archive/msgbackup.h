// Messages of the client backup process.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the message constants for the client backup process, each pairing a code, built from
// group, number and severity, with its text.
struct MsgBackup {
    // clang-format off
    static constexpr ErrorId WrongServerType = {ErrorOf(MsgGroup::Archive, 40, E_FAILED, EV_FAULT, 0),
        "Client backup process cannot run on this type of server."};
    static constexpr ErrorId ExitingOnError = {ErrorOf(MsgGroup::Archive, 41, E_FAILED, EV_FAULT, 0),
        "Client backup process exiting due to error."};
    // This one has severity E_INFO, not E_FAILED: an interval of 0 ends the process without
    // counting as a failure.
    static constexpr ErrorId IntervalZero = {ErrorOf(MsgGroup::Archive, 42, E_INFO, EV_NONE, 0),
        "Client backup process exiting since client.backup.interval is set to 0."};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 43, E_FAILED, EV_USAGE, 0),
        "Usage: %'backup'%"};
    // clang-format on
};
