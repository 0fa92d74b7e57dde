// Messages of the change form manager and of the job form manager (the
// data manager's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the texts and classes of what the change and job forms report, as compile-time constants
// without state. Each entry packs group, number, severity, kind and parameter count, then the
// text; the count equals the distinct %name% parameters in it. Callers hand an entry to Error::Set
// and stream the values in the order the names appear, so moving a name in a text swaps values
// without any compile error. Numbers must stay unique within the Dm group: the change form uses
// 432 to 455, the job form 460 to 473. The form headers and the restricted notice use group None
// and number 0.
struct MsgChangeForm {
    // clang-format off
    static constexpr ErrorId Comment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Change'% Specification.\n#\n#  %'Change'%:      The change number. '%'new'%' on a new "
        "changelist.\n#  %'Date'%:        The date this specification was last modified.\n#  %'Client'%:      The "
        "client on which the changelist was created.  Read-only.\n#  %'User'%:        The user who created the "
        "changelist.\n#  %'Status'%:      Either '%'pending'%' or '%'submitted'%'. Read-only.\n#  %'Type'%:        "
        "Either '%'public'%' or '%'restricted'%'. Default is '%'public'%'.\n#  %'Description'%: Comments about the "
        "changelist.  Required.\n#  %'ImportedBy'%:  The user who fetched or pushed this change to this server.\n#  "
        "%'Identity'%:    Identifier for this change.\n#  %'Jobs'%:        What opened jobs are to be closed by this "
        "changelist.\n#               You may delete jobs from this list.  (New changelists only.)\n#  %'Files'%:     "
        "  What opened files from the default changelist are to be added\n#               to this changelist.  You "
        "may delete files from this list.\n#               (New changelists only.)\n"};

    static constexpr ErrorId DescMissing = {ErrorOf(MsgGroup::Dm, 432, E_FAILED, EV_USAGE, 0),
        "Change description missing.  You must enter one."};
    // The one parameter takes the whole list of allowed values as a single string, so the count
    // stays 1 however many statuses there are.
    static constexpr ErrorId FixStatusValues = {ErrorOf(MsgGroup::Dm, 433, E_FAILED, EV_USAGE, 1),
        "Job fix status must be one of %values%."};
    static constexpr ErrorId BadJobView = {ErrorOf(MsgGroup::Dm, 434, E_FAILED, EV_USAGE, 0),
        "Invalid JobView.  Set with '%'q9 user'%'."};
    static constexpr ErrorId UserOfCommitted = {ErrorOf(MsgGroup::Dm, 435, E_FAILED, EV_NOTYET, 0),
        "User cannot be changed in a committed change."};
    // This text and the next two state the same refusal and take the same two values in the same
    // order. They differ in the way past it that they name: none here, -u or an admin's -f in
    // OwnerOnlyU, and only the admin's -f in OwnerOnlyF.
    static constexpr ErrorId OwnerOnly = {ErrorOf(MsgGroup::Dm, 436, E_FAILED, EV_PROTECT, 2),
        "%change% can only be updated by user %user%."};
    static constexpr ErrorId OwnerOnlyU = {ErrorOf(MsgGroup::Dm, 437, E_FAILED, EV_PROTECT, 2),
        "%change% can only be updated by user %user% with -u, or by admin user with -f."};
    static constexpr ErrorId OwnerOnlyF = {ErrorOf(MsgGroup::Dm, 438, E_FAILED, EV_PROTECT, 2),
        "%change% can only be updated by user %user%, or by admin user with -f."};
    static constexpr ErrorId UpdateCommitted = {ErrorOf(MsgGroup::Dm, 439, E_FAILED, EV_NOTYET, 1),
        "Can't update committed change %change%."};
    // Takes three values: the change being saved, the identity, and the change that already holds
    // it. The first and last are both changes, so mixing up their order would still read well but
    // blame the wrong one.
    static constexpr ErrorId IdentityUsed = {ErrorOf(MsgGroup::Dm, 440, E_FAILED, EV_ILLEGAL, 3),
        "%change% may not be given identity %identity% because that identity has already been used by "
        "%existingChange%."};
    // Names user and date as well as client and status; the next entry is the narrower form, for
    // when only client and status are fixed.
    static constexpr ErrorId NoChangeAll = {ErrorOf(MsgGroup::Dm, 441, E_FAILED, EV_USAGE, 0),
        "Client, user, date and status cannot be changed."};
    static constexpr ErrorId NoChangeClientStatus = {ErrorOf(MsgGroup::Dm, 442, E_FAILED, EV_USAGE, 0),
        "Client and status cannot be changed."};
    static constexpr ErrorId FilesOpenClient = {ErrorOf(MsgGroup::Dm, 443, E_FAILED, EV_NOTYET, 0),
        "Change has files open, client cannot be modified."};
    static constexpr ErrorId FilesOpenUser = {ErrorOf(MsgGroup::Dm, 444, E_FAILED, EV_NOTYET, 0),
        "Change has files open, user cannot be modified."};
    // The text holds a line break, so it prints as two lines. The commands sit between %' and '%,
    // which marks literal text and not a parameter; hence the count of 0.
    static constexpr ErrorId NotOpened = {ErrorOf(MsgGroup::Dm, 445, E_FAILED, EV_USAGE, 0),
        "Can't include file(s) not already opened.\nOpen new files with %'q9 add'%, %'q9 edit'%, etc."};
    static constexpr ErrorId NotLocal = {ErrorOf(MsgGroup::Dm, 446, E_FAILED, EV_NOTYET, 1),
        "Change %changeNum% belongs to a client not local to this server."};
    static constexpr ErrorId NotRestrictedHere = {ErrorOf(MsgGroup::Dm, 447, E_FAILED, EV_NOTYET, 1),
        "Client '%client%' is not restricted to this server."};
    // Save sets this when the number just drawn for a new change already has a row, before it has
    // written the change. It is classed as a fault because the counter and the change table
    // disagree, which no edit of the form can cure.
    static constexpr ErrorId SequenceError = {ErrorOf(MsgGroup::Dm, 448, E_FAILED, EV_FAULT, 1),
        "Sequence error:  next changelist '%change%' already exists!"};
    // A bracketed part drops out when its value is empty, so the caller passes an empty string for
    // a zero count. With 3 files and no jobs the text ends "created with 3 open file(s)."
    static constexpr ErrorId Created = {ErrorOf(MsgGroup::Dm, 449, E_INFO, EV_NONE, 3),
        "%change% created[ with %workCount% open file(s)][ fixing %jobCount% job(s)]."};
    // The values run: change, files added, files removed, fixes added, fixes removed. Save streams
    // them in that order, and the four counts look alike, so a swap would only show in the
    // wording.
    static constexpr ErrorId Updated = {ErrorOf(MsgGroup::Dm, 450, E_INFO, EV_NONE, 5),
        "%change% updated[, adding %workCount% file(s)][, removing %workCount2% file(s)][, adding %jobCount% "
        "fix(es)][, removing %jobCount2% fix(es)]."};
    // Delete tests for shelved files first, then opened files, then fixes, then submitted
    // revisions, and reports only the first obstacle it meets. This text has no count because the
    // test is a status bit, not a scan of rows.
    static constexpr ErrorId HasShelved = {ErrorOf(MsgGroup::Dm, 451, E_FAILED, EV_NOTYET, 1),
        "%change% has shelved files associated with it and can't be deleted."};
    static constexpr ErrorId HasOpened = {ErrorOf(MsgGroup::Dm, 452, E_FAILED, EV_NOTYET, 2),
        "%change% has %count% open file(s) associated with it and can't be deleted."};
    static constexpr ErrorId HasFixes = {ErrorOf(MsgGroup::Dm, 453, E_FAILED, EV_NOTYET, 2),
        "%change% has %count% fixes associated with it and can't be deleted."};
    static constexpr ErrorId HasRevisions = {ErrorOf(MsgGroup::Dm, 454, E_FAILED, EV_NOTYET, 2),
        "%change% has %count% files associated with it and can't be deleted."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 455, E_INFO, EV_NONE, 1), "%change% deleted."};
    // Ends with a line break, unlike the messages above, since it stands in for a description and
    // not for a one-line report.
    static constexpr ErrorId RestrictedDesc = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "<description: restricted, no permission to view>\n"};
    // clang-format on
};

// Job form entries share the Dm group with the change form, so a new one must take a number not
// used in either struct. Names such as HasFixes, Deleted and Comment occur in both, and the struct
// name tells them apart.
struct MsgJobForm {
    // clang-format off
    static constexpr ErrorId Comment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Job'% Specification.\n#\n#  %'Job'%:         The job name.  '%'new'%' generates a "
        "sequenced job number.\n#  %'Status'%:      Either '%'open'%', '%'closed'%', or '%'suspended'%'. Can be "
        "changed.\n#  %'User'%:        The user who created the job. Can be changed.\n#  %'Date'%:        The "
        "date this specification was last modified.\n#  %'Description'%: Comments about the job.  Required.\n"};

    // The one entry here of fatal severity; the others are failures or information.
    static constexpr ErrorId TemplateUnusable = {ErrorOf(MsgGroup::Dm, 460, E_FATAL, EV_FAULT, 0),
        "Job template unusable!"};
    static constexpr ErrorId MissingName = {ErrorOf(MsgGroup::Dm, 461, E_FAILED, EV_USAGE, 0),
        "Missing job name field!"};
    static constexpr ErrorId Reserved = {ErrorOf(MsgGroup::Dm, 462, E_FAILED, EV_USAGE, 0),
        "The job name 'job' is reserved."};
    static constexpr ErrorId MustUpgrade = {ErrorOf(MsgGroup::Dm, 463, E_FAILED, EV_ADMIN, 0),
        "Jobs database must be upgraded with '%'q9 jobs -R'%'!"};
    static constexpr ErrorId NoSuchJob = {ErrorOf(MsgGroup::Dm, 464, E_FAILED, EV_UNKNOWN, 1),
        "Job '%job%' doesn't exist."};
    // Reads like the change form's HasFixes but has its own number, 465 against 453, and its first
    // value is a job.
    static constexpr ErrorId HasFixes = {ErrorOf(MsgGroup::Dm, 465, E_FAILED, EV_NOTYET, 2),
        "%job% has %count% fixes associated with it and can't be deleted."};
    static constexpr ErrorId Saved = {ErrorOf(MsgGroup::Dm, 466, E_INFO, EV_NONE, 1), "Job %job% saved."};
    // Information and not a failure, like Saved, so an unchanged form is not reported as an error.
    static constexpr ErrorId NotChanged = {ErrorOf(MsgGroup::Dm, 467, E_INFO, EV_NONE, 1), "Job %job% not changed."};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::Dm, 468, E_INFO, EV_NONE, 1), "Job %job% deleted."};
    // Only the job name is required; each other part vanishes with its own leading blank or marks.
    // With user ann, status open and neither date nor description, job1 prints as "job1 by ann
    // *open*".
    static constexpr ErrorId Entry = {ErrorOf(MsgGroup::Dm, 469, E_INFO, EV_NONE, 5),
        "%job%[ on %date%][ by %user%][ *%status%*][%description%]"};
    static constexpr ErrorId FieldMissing = {ErrorOf(MsgGroup::Dm, 470, E_FAILED, EV_USAGE, 1),
        "Field %field% missing from form."};
    static constexpr ErrorId FieldBlank = {ErrorOf(MsgGroup::Dm, 471, E_FAILED, EV_USAGE, 1),
        "'%field%' field blank.  You must provide it."};

    // Takes the field first and then the value it has to keep, not the value that was entered.
    static constexpr ErrorId ReadOnlyOnce = {ErrorOf(MsgGroup::Dm, 472, E_FAILED, EV_USAGE, 2),
        "%field% is read-only and can't be changed from '%value%'."};
    static constexpr ErrorId PresetsUnusable = {ErrorOf(MsgGroup::Dm, 473, E_FAILED, EV_FAULT, 0),
        "Presets in jobspec unusable!"};
    // clang-format on
};
