// Messages of the librarian services: keyword expansion, UTF-8
// translation, archive triggers, remote depots and transfer status.
// Numbers from 100 up, apart from the librarian's own.
#pragma once

#include "support/error.h"

struct MsgLbrSvc {
    // Keyword expansion.
    // clang-format off
    static constexpr ErrorId KeywordLongLine = {ErrorOf(MsgGroup::Lbr, 100, E_FATAL, EV_FAULT, 2),
        "While processing keywords in file %file%, a line longer than %length% was encountered which contained an "
        "initial keyword '$' sign but no matching terminating '$' sign. The maximum line length value can be "
        "configured by setting lbr.rcs.maxlen; alternately, if keyword expansion is not necessary for this file, "
        "change the file's type to remove the +k option (see 'q9 help filetypes')."};
    static constexpr ErrorId KeywordMalformed = {ErrorOf(MsgGroup::Lbr, 101, E_FATAL, EV_FAULT, 1), "RCS keyword for %file% is malformed!"};

    // UTF-8 translation.
    static constexpr ErrorId Translation = {ErrorOf(MsgGroup::Lbr, 102, E_WARN, EV_ILLEGAL, 2),
        "Translation of file content failed near line %arg%[ file %name%]"};

    // Archive triggers.
    static constexpr ErrorId TriggerFailed = {ErrorOf(MsgGroup::Lbr, 103, E_FAILED, EV_ADMIN, 3), "%trigger% %op%: %result%"};

    // Remote depots.
    static constexpr ErrorId RemoteNoCheckin = {ErrorOf(MsgGroup::Lbr, 104, E_FATAL, EV_FAULT, 1), "%path% - can't checkin remote file!"};
    static constexpr ErrorId RemoteNoDelete = {ErrorOf(MsgGroup::Lbr, 105, E_FATAL, EV_FAULT, 1), "%path% - can't delete remote file!"};

    // Transfer status listing: one row.
    static constexpr ErrorId StatusRow = {ErrorOf(MsgGroup::Lbr, 106, E_INFO, EV_NONE, 15),
        "%file% %rev% %type% %state% %action% %digest% %size% %change% %revDate% %modTime% %process% %timestamp% "
        "%origin% %retries% %lastError%"};
    // The status table's tracking figures, as a command's are logged.
    static constexpr ErrorId StatusTracking = {ErrorOf(MsgGroup::Lbr, 107, E_INFO, EV_NONE, 2), "%command%\n%text%"};
    // clang-format on
};
