// Messages of the archive modes of "pull", of batched archive fetches and
// of the transfer threads: the replica group, uniques 650-749.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Compile-time message ids whose severity shapes how a pull command ends. In the archive modes,
// E_FAILED ids are set on the caller's error, while E_INFO ids go into a local Error sent with
// ReportError, so a successful cancel leaves the caller's error clear. The last number counts the
// distinct names between percent signs and must change with the text.
struct MsgPullArchive {
    // clang-format off
    static constexpr ErrorId SizeMismatch = {ErrorOf(MsgGroup::Replica, 650, E_FAILED, EV_FAULT, 3),
        "%lbrFile% corrupted during transfer: %received% bytes of content, %expected% expected."};
    static constexpr ErrorId Cancelled = {ErrorOf(MsgGroup::Replica, 651, E_INFO, EV_NONE, 0),
        "The file content transfer was cancelled."};
    // Set when TransferPending finds no row for the file and revision; no row is marked done then.
    static constexpr ErrorId NotScheduled = {ErrorOf(MsgGroup::Replica, 652, E_FAILED, EV_UNKNOWN, 2),
        "File %lbrFile% revision %lbrRev% is not currently scheduled to be transferred."};
    static constexpr ErrorId NoFailures = {ErrorOf(MsgGroup::Replica, 653, E_INFO, EV_NONE, 0),
        "No file transfer failures have been found."};
    static constexpr ErrorId WillRetry = {ErrorOf(MsgGroup::Replica, 654, E_INFO, EV_NONE, 1),
        "File content transfer will be retried for %count% file(s)."};
    // Rows of size -1 count as transfers but add no bytes: sizes 100 and -1 give a total of 2 and
    // 100 bytes.
    static constexpr ErrorId Summary = {ErrorOf(MsgGroup::Replica, 655, E_INFO, EV_NONE, 4),
        "File transfers: %transfersActive% active/%transfersTotal% total, bytes: %bytesActive% active/%bytesTotal% "
        "total."};
    static constexpr ErrorId OldestChange = {ErrorOf(MsgGroup::Replica, 656, E_INFO, EV_NONE, 1),
        "Oldest change with at least one pending file transfer: %change%."};
    // Tested before the trigger lookup, so with both missing this is the one reported.
    static constexpr ErrorId TriggerNeedsDir = {ErrorOf(MsgGroup::Replica, 657, E_FAILED, EV_USAGE, 0),
        "pull --trigger requires config 'pull.trigger.dir'"};
    static constexpr ErrorId TriggerNeedsTrigger = {ErrorOf(MsgGroup::Replica, 658, E_FAILED, EV_USAGE, 0),
        "pull --trigger requires a 'pull' trigger to be configured"};
    static constexpr ErrorId NoThreads = {ErrorOf(MsgGroup::Replica, 659, E_FAILED, EV_NOTYET, 1),
        "Unable to launch parallel threads for change %change% --  cannot submit."};
    // clang-format on
};
