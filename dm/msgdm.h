// Messages of the data manager. Numbers the protocol fixes are kept; the
// others are 100-199.
#pragma once

#include "support/error.h"

struct MsgDm {
    // Objects bound to another server.
    // clang-format off
    static constexpr ErrorId Restricted = {ErrorOf(MsgGroup::Dm, 101, E_FAILED, EV_CONTEXT, 4),
        "%objectType% '%objectName%' is restricted to use on server '%domainServerID%', not on server '%serverID%'."};

    // Configuration variables.
    static constexpr ErrorId NoSuchConfig = {ErrorOf(MsgGroup::Dm, 110, E_FAILED, EV_UNKNOWN, 1),
        "No such configuration variable '%config%'."};
    static constexpr ErrorId NewValueNotSet = {ErrorOf(MsgGroup::Dm, 111, E_FAILED, EV_CONTEXT, 2),
        "New value for %counterName% not set. Current value is %counterValue%."};
    static constexpr ErrorId ConfigNoValue = {ErrorOf(MsgGroup::Dm, 112, E_FAILED, EV_UNKNOWN, 1),
        "Configuration variable '%config%' did not have a value."};
    static constexpr ErrorId ConfigUsage = {ErrorOf(MsgGroup::Dm, 113, E_FAILED, EV_USAGE, 0),
        "Usage: { %'set [name#]var=value | unset [name#]var'% }"};
    static constexpr ErrorId ConfigAllServers = {ErrorOf(MsgGroup::Dm, 114, E_FAILED, EV_USAGE, 1),
        "Configuration variable '%name%' may not be set for all servers."};
    static constexpr ErrorId UnknownReplTarget = {ErrorOf(MsgGroup::Dm, 612, E_FAILED, EV_FAULT, 1),
        "Unknown replication target '%target%'."};
    static constexpr ErrorId UnknownReplMode = {ErrorOf(MsgGroup::Dm, 611, E_FAILED, EV_FAULT, 1),
        "Unknown replication mode '%mode%'."};
    static constexpr ErrorId ConfigNoChange = {ErrorOf(MsgGroup::Dm, 117, E_FAILED, EV_ILLEGAL, 1),
        "Configuration variable '%name%' may not be changed."};
    static constexpr ErrorId ConfigListRow = {ErrorOf(MsgGroup::Dm, 67, E_INFO, EV_NONE, 3),
        "%serverName%: %variableName% = %variableValue%"};
    static constexpr ErrorId CounterListRow = {ErrorOf(MsgGroup::Dm, 68, E_INFO, EV_NONE, 2),
        "%counterName% = %counterValue%"};
    // Monitor rows.
    static constexpr ErrorId MonitorLine = {ErrorOf(MsgGroup::Dm, 69, E_INFO, EV_NONE, 9),
        "%id% [%prog% ][%host% ][%runstate%|T] %user% [%client% ]%elapsed% %function% %args%"};
    static constexpr ErrorId MonitorCleared = {ErrorOf(MsgGroup::Dm, 70, E_INFO, EV_NONE, 1),
        "** process '%id%' record cleared **"};
    static constexpr ErrorId MonitorTerminate = {ErrorOf(MsgGroup::Dm, 71, E_INFO, EV_NONE, 1),
        "** process '%id%' marked for termination **"};
    static constexpr ErrorId MonitorCantTerminate = {ErrorOf(MsgGroup::Dm, 72, E_INFO, EV_NONE, 1),
        "** process '%id%' can't terminate, runtime < 10 seconds **"};
    static constexpr ErrorId MonitorPaused = {ErrorOf(MsgGroup::Dm, 73, E_INFO, EV_NONE, 1),
        "** process '%id%' record paused **"};
    static constexpr ErrorId MonitorResumed = {ErrorOf(MsgGroup::Dm, 74, E_INFO, EV_NONE, 1),
        "** process '%id%' record resumed **"};
    // prog comes in its brackets ("[prog]").
    static constexpr ErrorId MonitorRowGone = {ErrorOf(MsgGroup::Dm, 75, E_INFO, EV_NONE, 7),
        "%date% pid %id% %user%@%client% %host% %prog% '%command%' exited unexpectedly, removed from monitor table."};
    // Lock state and the change-review log.
    static constexpr ErrorId LockWrite = {ErrorOf(MsgGroup::Dm, 76, E_INFO, EV_NONE, 1), "Write: %name%"};
    static constexpr ErrorId LockRead = {ErrorOf(MsgGroup::Dm, 77, E_INFO, EV_NONE, 1), "Read : %name%"};
    static constexpr ErrorId LoggerRow = {ErrorOf(MsgGroup::Dm, 78, E_INFO, EV_NONE, 3),
        "%sequence% %key% %attribute%"};
    static constexpr ErrorId ConfigBadValue = {ErrorOf(MsgGroup::Dm, 118, E_FAILED, EV_USAGE, 2),
        "Configuration variable '%name%' may not be set to '%value%'."};
    static constexpr ErrorId LogNoEvents = {ErrorOf(MsgGroup::Dm, 950, E_FAILED, EV_USAGE, 0), "Log captures no events."};
    static constexpr ErrorId LogBadFormat = {ErrorOf(MsgGroup::Dm, 948, E_FAILED, EV_USAGE, 0), "Log format is invalid."};
    static constexpr ErrorId LogNotNumeric = {ErrorOf(MsgGroup::Dm, 949, E_FAILED, EV_USAGE, 1),
        "Log %property% must be numeric."};
    static constexpr ErrorId LogBadFile = {ErrorOf(MsgGroup::Dm, 947, E_FAILED, EV_USAGE, 0), "Log filename is invalid."};

    // Counters and keys.
    static constexpr ErrorId NegativeCounter = {ErrorOf(MsgGroup::Dm, 130, E_FAILED, EV_USAGE, 1),
        "Negative value not allowed for counter '%counter%'."};
    static constexpr ErrorId DangerousCounter = {ErrorOf(MsgGroup::Dm, 131, E_FAILED, EV_PROTECT, 1),
        "Too dangerous to touch counter '%counter%'."};
    static constexpr ErrorId NonNumericCounter = {ErrorOf(MsgGroup::Dm, 132, E_FAILED, EV_USAGE, 1),
        "Non-numeric value not allowed for counter '%counter%'."};
    static constexpr ErrorId NoSuchKey = {ErrorOf(MsgGroup::Dm, 133, E_FAILED, EV_UNKNOWN, 1), "No such key '%key%'."};
    static constexpr ErrorId NoSuchCounter = {ErrorOf(MsgGroup::Dm, 134, E_FAILED, EV_UNKNOWN, 1),
        "No such counter '%counter%'."};
    static constexpr ErrorId SequenceError = {ErrorOf(MsgGroup::Dm, 135, E_FATAL, EV_FAULT, 2),
        "Sequence error:  local 'change' counter '%local%' vs remote '%remote%'!"};

    // Opened files.
    static constexpr ErrorId AlreadyOpenedAs = {ErrorOf(MsgGroup::Dm, 140, E_FAILED, EV_NONE, 3),
        "%clientFile% - can't open %depotFile% (already opened as %depotFile2%)"};
    static constexpr ErrorId ExclusiveOpenedInfo = {ErrorOf(MsgGroup::Dm, 286, E_INFO, EV_NONE, 2),
        "%depotFile% - can't %action% exclusive file already opened"};
    static constexpr ErrorId ExclusiveOpened = {ErrorOf(MsgGroup::Dm, 286, E_FAILED, EV_NONE, 2),
        "%depotFile% - can't %action% exclusive file already opened"};
    static constexpr ErrorId AlteredDuringSubmit = {ErrorOf(MsgGroup::Dm, 143, E_FAILED, EV_USAGE, 1),
        "%depotFile% was altered during the course of the submit. Verify the contents of the changelist and retry the submit."};

    // Revisions.
    static constexpr ErrorId RevExists = {ErrorOf(MsgGroup::Dm, 150, E_FATAL, EV_FAULT, 2),
        "Revision %depotFile%#%depotRev% already exists! A submit operation attempted to overwrite this revision "
        "with a new file at the same revision. This should never happen, and therefore the server has aborted "
        "the submit. It is possible that the Varnholt database files have been corrupted by a disk failure, "
        "system crash, or improper restore operation. Please contact Varnholt technical support for assistance. "
        "Please do not perform any further operations on the server until the problem can be resolved. Please "
        "save all server logs, journals, and database tables for use in determining the necessary recovery "
        "operations."};

    // Changes.
    static constexpr ErrorId ChangeUnknown = {ErrorOf(MsgGroup::Dm, 160, E_FAILED, EV_UNKNOWN, 1), "%change% unknown."};
    static constexpr ErrorId ChangeCommitted = {ErrorOf(MsgGroup::Dm, 161, E_FAILED, EV_CONTEXT, 1),
        "%change% is already committed."};
    static constexpr ErrorId ChangeClient = {ErrorOf(MsgGroup::Dm, 162, E_FAILED, EV_PROTECT, 2),
        "%change% belongs to client %client%."};
    static constexpr ErrorId ChangeUser = {ErrorOf(MsgGroup::Dm, 163, E_FAILED, EV_PROTECT, 2),
        "%change% belongs to user %user%."};
    static constexpr ErrorId DescMissing = {ErrorOf(MsgGroup::Dm, 164, E_FATAL, EV_FAULT, 1), "%key% description missing!"};
    // clang-format on
};
