// Messages of the data manager (group 20).
#pragma once

#include "support/error.h"

struct MsgDm {
    // Objects bound to another server.
    static constexpr ErrorId Restricted = {ErrorOf(20, 1, E_FAILED, EV_CONTEXT, 4),
        "%objectType% '%objectName%' is restricted to use on server '%domainServerID%', not on server '%serverID%'."};

    // Configuration variables.
    static constexpr ErrorId NoSuchConfig = {ErrorOf(20, 10, E_FAILED, EV_UNKNOWN, 1),
        "No such configuration variable '%config%'."};
    static constexpr ErrorId NewValueNotSet = {ErrorOf(20, 11, E_FAILED, EV_CONTEXT, 2),
        "New value for %counterName% not set. Current value is %counterValue%."};
    static constexpr ErrorId ConfigNoValue = {ErrorOf(20, 12, E_FAILED, EV_UNKNOWN, 1),
        "Configuration variable '%config%' did not have a value."};
    static constexpr ErrorId ConfigUsage = {ErrorOf(20, 13, E_FAILED, EV_USAGE, 0),
        "Usage: { %'set [name#]var=value | unset [name#]var'% }"};
    static constexpr ErrorId ConfigAllServers = {ErrorOf(20, 14, E_FAILED, EV_USAGE, 1),
        "Configuration variable '%name%' may not be set for all servers."};
    static constexpr ErrorId UnknownReplTarget = {ErrorOf(20, 15, E_FAILED, EV_USAGE, 1),
        "Unknown replication target '%target%'."};
    static constexpr ErrorId UnknownReplMode = {ErrorOf(20, 16, E_FAILED, EV_USAGE, 1),
        "Unknown replication mode '%mode%'."};
    static constexpr ErrorId ConfigNoChange = {ErrorOf(20, 17, E_FAILED, EV_ILLEGAL, 1),
        "Configuration variable '%name%' may not be changed."};
    static constexpr ErrorId ConfigBadValue = {ErrorOf(20, 18, E_FAILED, EV_USAGE, 2),
        "Configuration variable '%name%' may not be set to '%value%'."};
    static constexpr ErrorId LogNoEvents = {ErrorOf(20, 19, E_FAILED, EV_USAGE, 0), "Log captures no events."};
    static constexpr ErrorId LogBadFormat = {ErrorOf(20, 20, E_FAILED, EV_USAGE, 0), "Log format is invalid."};
    static constexpr ErrorId LogNotNumeric = {ErrorOf(20, 21, E_FAILED, EV_USAGE, 1),
        "Log %property% must be numeric."};
    static constexpr ErrorId LogBadFile = {ErrorOf(20, 22, E_FAILED, EV_USAGE, 0), "Log filename is invalid."};

    // Counters and keys.
    static constexpr ErrorId NegativeCounter = {ErrorOf(20, 30, E_FAILED, EV_USAGE, 1),
        "Negative value not allowed for counter '%counter%'."};
    static constexpr ErrorId DangerousCounter = {ErrorOf(20, 31, E_FAILED, EV_PROTECT, 1),
        "Too dangerous to touch counter '%counter%'."};
    static constexpr ErrorId NonNumericCounter = {ErrorOf(20, 32, E_FAILED, EV_USAGE, 1),
        "Non-numeric value not allowed for counter '%counter%'."};
    static constexpr ErrorId NoSuchKey = {ErrorOf(20, 33, E_FAILED, EV_UNKNOWN, 1), "No such key '%key%'."};
    static constexpr ErrorId NoSuchCounter = {ErrorOf(20, 34, E_FAILED, EV_UNKNOWN, 1),
        "No such counter '%counter%'."};
    static constexpr ErrorId SequenceError = {ErrorOf(20, 35, E_FATAL, EV_FAULT, 2),
        "Sequence error:  local 'change' counter '%local%' vs remote '%remote%'!"};

    // Opened files.
    static constexpr ErrorId AlreadyOpenedAs = {ErrorOf(20, 40, E_FAILED, EV_NONE, 3),
        "%clientFile% - can't open %depotFile% (already opened as %depotFile2%)"};
    static constexpr ErrorId ExclusiveOpenedInfo = {ErrorOf(20, 41, E_INFO, EV_NONE, 2),
        "%depotFile% - can't %action% exclusive file already opened"};
    static constexpr ErrorId ExclusiveOpened = {ErrorOf(20, 42, E_FAILED, EV_NONE, 2),
        "%depotFile% - can't %action% exclusive file already opened"};
    static constexpr ErrorId AlteredDuringSubmit = {ErrorOf(20, 43, E_FAILED, EV_USAGE, 1),
        "%depotFile% was altered during the course of the submit. Verify the contents of the changelist and retry the submit."};

    // Revisions.
    static constexpr ErrorId RevExists = {ErrorOf(20, 50, E_FATAL, EV_FAULT, 2),
        "Revision %depotFile%#%depotRev% already exists! A submit operation attempted to overwrite this revision "
        "with a new file at the same revision. This should never happen, and therefore the server has aborted "
        "the submit. It is possible that the Varnholt database files have been corrupted by a disk failure, "
        "system crash, or improper restore operation. Please contact Varnholt technical support for assistance. "
        "Please do not perform any further operations on the server until the problem can be resolved. Please "
        "save all server logs, journals, and database tables for use in determining the necessary recovery "
        "operations."};

    // Changes.
    static constexpr ErrorId ChangeUnknown = {ErrorOf(20, 60, E_FAILED, EV_UNKNOWN, 1), "%change% unknown."};
    static constexpr ErrorId ChangeCommitted = {ErrorOf(20, 61, E_FAILED, EV_CONTEXT, 1),
        "%change% is already committed."};
    static constexpr ErrorId ChangeClient = {ErrorOf(20, 62, E_FAILED, EV_PROTECT, 2),
        "%change% belongs to client %client%."};
    static constexpr ErrorId ChangeUser = {ErrorOf(20, 63, E_FAILED, EV_PROTECT, 2),
        "%change% belongs to user %user%."};
    static constexpr ErrorId DescMissing = {ErrorOf(20, 64, E_FATAL, EV_FAULT, 1), "%key% description missing!"};
};
