// Messages of the monitor command (the server's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Pairs compile-time codes with client-facing text for the monitor command and for lockstat,
// logappend and logger. ErrorOf packs group, number, severity, generic class and parameter count
// into each code, and a handler passes the id to Error::Set or hands it to an argument parser as
// its usage text. Numbers must stay unique inside a group: 476 to 484 belong to the server's group
// here, 79 to 83 to the data manager's.
struct MsgMonitor {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 476, E_FAILED, EV_USAGE, 0),
        "Usage: %'monitor { show | terminate | clear | pause | resume }'%"};
    static constexpr ErrorId ShowUsage = {ErrorOf(MsgGroup::Server, 477, E_FAILED, EV_USAGE, 0),
        "Usage: %'monitor show [ -a -l -e -L ] [ -s R|T|P|B|F|I ]'%"};
    static constexpr ErrorId ClearUsage = {ErrorOf(MsgGroup::Server, 478, E_FAILED, EV_USAGE, 0),
        "Usage: %'monitor clear [arg]'%"};
    static constexpr ErrorId TerminateUsage = {ErrorOf(MsgGroup::Server, 479, E_FAILED, EV_USAGE, 0),
        "Usage: %'monitor terminate [arg]'%"};
    static constexpr ErrorId PauseUsage = {ErrorOf(MsgGroup::Server, 480, E_FAILED, EV_USAGE, 0),
        "Usage: %'monitor pause [arg]'%"};
    static constexpr ErrorId ResumeUsage = {ErrorOf(MsgGroup::Server, 481, E_FAILED, EV_USAGE, 0),
        "Usage: %'monitor resume [arg]'%"};
    // Classed EV_ADMIN, unlike the usage errors around it: the state of the server refuses the
    // request, not its wording.
    static constexpr ErrorId NotEnabled = {ErrorOf(MsgGroup::Server, 482, E_FAILED, EV_ADMIN, 0),
        "Monitor not currently enabled."};
    static constexpr ErrorId NoLockInfo = {ErrorOf(MsgGroup::Server, 483, E_FAILED, EV_USAGE, 0),
        "Lock information is not currently available. Configure the monitor.lsof or monitor value to enable collection and display of lock information."};
    // The last ErrorOf argument is 1 because the text takes one parameter, %id%; the two must
    // change together.
    static constexpr ErrorId InvalidId = {ErrorOf(MsgGroup::Server, 484, E_FAILED, EV_USAGE, 1),
        "Invalid session identifier: %id%"};
    // clang-format on
};

// lockstat, logappend and logger (codes of the data manager's group).
struct MsgLockstat {
    // clang-format off
    static constexpr ErrorId LockstatUsage = {ErrorOf(MsgGroup::Dm, 79, E_FAILED, EV_USAGE, 0),
        "Usage: %'lockstat [-c client | -C]'%"};
    // E_INFO, so finding no locked table does not count as a failure of the command.
    static constexpr ErrorId NoTablesLocked = {ErrorOf(MsgGroup::Dm, 80, E_INFO, EV_ADMIN, 0),
        "No tables locked."};
    static constexpr ErrorId LogappendUsage = {ErrorOf(MsgGroup::Dm, 81, E_FAILED, EV_USAGE, 0),
        "Usage: %'logappend -a args...'%"};
    // E_WARN sits between the E_INFO above and the E_FAILED of the usage texts.
    static constexpr ErrorId NoUserLogs = {ErrorOf(MsgGroup::Dm, 82, E_WARN, EV_ADMIN, 0),
        "No %'serverlog.file'% configurables specify logs which capture user log records."};
    static constexpr ErrorId LoggerUsage = {ErrorOf(MsgGroup::Dm, 83, E_FAILED, EV_USAGE, 0),
        "Usage: %'logger [ -c sequence# ] [ -t counter_name ]'%"};
    // clang-format on
};
