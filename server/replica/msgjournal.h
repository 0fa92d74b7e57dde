// Messages of journal serving, acknowledgements and durable waits: the
// replication group, uniques 200-219.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the errors raised while a journal is served to pullers, acknowledged by them, or waited
// on for durability. Damaged or unreadable journal data is E_FATAL; a refused request, a wrong
// position or a lost client is E_FAILED and ends only that command. RecordJournalAck,
// AwaitDurableJournal and the two wait commands use some of them, supplying arguments in the order
// the text names them.
struct MsgRplJournal {
    // clang-format off
    static constexpr ErrorId ReplicaAccess = {ErrorOf(MsgGroup::Replica, 200, E_FAILED, EV_PROTECT, 2),
        "Replica access refused. Ensure that the serverid and service user are correctly configured on the "
        "replica. Server %serverid% may not be used by service user %serviceUser%."};
    static constexpr ErrorId BeyondRotation = {ErrorOf(MsgGroup::Replica, 201, E_FATAL, EV_FAULT, 1),
        "Fatal journal processing error! Journal data was written beyond the journal rotation point. Replica "
        "synchronization may be broken. Please contact Varnholt Technical Support for assistance. Incorrect "
        "journal data is: %jnlRecord%."};
    static constexpr ErrorId NotTerminated = {ErrorOf(MsgGroup::Replica, 202, E_FATAL, EV_FAULT, 1),
        "Fatal journal processing error! Rotated journal %jfile% was not terminated correctly. Replica "
        "synchronization may be broken. Check for an out of disk space condition. Please contact Varnholt "
        "Technical Support for assistance."};
    // AwaitDurableJournal sets this when the command is terminated during its wait, and logs a
    // copy because the client can no longer be told. Termination is tested before the LEOF, so it
    // is reported even if the LEOF already covers the write.
    static constexpr ErrorId ClientGone = {ErrorOf(MsgGroup::Replica, 203, E_FAILED, EV_UNKNOWN, 0),
        "Command terminated because client disconnected."};
    static constexpr ErrorId JournalwaitUsage = {ErrorOf(MsgGroup::Replica, 204, E_FAILED, EV_USAGE, 0),
        "Usage: %'journalwait [ -i ]'%"};
    // Without -i the command turns durable waiting on for the connection, with -i off. The setting
    // matters only on a cluster master, since other servers return before looking at it.
    static constexpr ErrorId DurablewaitUsage = {ErrorOf(MsgGroup::Replica, 205, E_FAILED, EV_USAGE, 0),
        "Usage: %'durablewait [ -i ]'%"};
    static constexpr ErrorId UnreadableRecord = {ErrorOf(MsgGroup::Replica, 206, E_FATAL, EV_FAULT, 2),
        "Journal %jfile% holds a record that cannot be read at offset %offset%: the data was not sent."};
    static constexpr ErrorId UnknownVersion = {ErrorOf(MsgGroup::Replica, 207, E_FATAL, EV_FAULT, 0),
        "Record version not known in journal record!"};
    // OwnJournalReaches fills in position, journal name and size. With counter 7 and a live
    // journal of 4200 bytes, offset 5000 in journal 7 is refused with size 4200; a position in
    // journal 9 is refused as "journal 9" with size 0, as no file is measured.
    static constexpr ErrorId NotAPosition = {ErrorOf(MsgGroup::Replica, 208, E_FAILED, EV_FAULT, 3),
        "Journal position %pos% is not a position of %jfile% (%size% bytes) on this server: the puller holds "
        "journal text this server does not have."};
    static constexpr ErrorId DamagedCopy = {ErrorOf(MsgGroup::Replica, 209, E_FATAL, EV_FAULT, 1),
        "Compressed rotated journal %jfile% cannot be read to its end: nothing of it was sent."};
    static constexpr ErrorId ForeignPrefix = {ErrorOf(MsgGroup::Replica, 219, E_FAILED, EV_ILLEGAL, 1),
        "Journal prefix %prefix% does not name this server's rotated journals: they are beside its journal, "
        "beside its journal prefix or in its root."};
    // clang-format on
};
