// PxKeywords: the values of the keywords of one revision ("$Id$",
// "$Date$" ...) as a dictionary, for the keyword-expanding librarian
// (lbr/lbrkeyed.h). Looking a name up gives its value, or null when the
// name is no keyword, so the marker stays as it is. Setting, removing and
// listing do nothing.
//
// In the limited mode (the short keyword set of a file type) only "Id" and
// "Header" are keywords. No value ever holds a "$": it is written "&#36;",
// so a value cannot end its marker. Without a revision every keyword's
// value is empty: that contracts markers when content is stored.
#pragma once

#include <memory>

#include "schema/dmrrows.h"
#include "support/strdict.h"

class Dm;

class PxKeywords : public StrDict {
public:
    // full: every keyword, else "Id" and "Header" only. rev is copied;
    // dm (not owned) completes the change number and the author; tzOffset
    // is the client's offset from UTC in decimal seconds; depotType 6 (a
    // tangent depot) drops the first two components of the depot file.
    PxKeywords(int full, const DmrRev *rev, Dm *dm, const StrPtr *author, const StrPtr *tzOffset, int depotType);
    ~PxKeywords() override;

    // Reads the change number from db.rev when it is not known yet (-1).
    void ResolveChange(Dm *dm);
    void AppendEscaped(const StrPtr &text);

protected:
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &, const StrPtr &) override {}
    void VRemoveVar(const StrPtr &) override {}
    bool VGetVarX(int, StrRef &, StrRef &) override { return false; }
    void VClear() override {}

private:
    // The revision's date as the client sees it (shifted for "Date",
    // "DateTime" and "DateTimeTZ" when the client sent its offset).
    int64_t ShownTime(bool shift) const;

    StrBuf value;
    int full;
    std::unique_ptr<DmrRev> rev;
    // The revision's own depot file (its db.rev key) when the one shown
    // is shortened.
    StrBuf keyFile;
    Dm *dm;
    StrBuf author;
    int tzOffset = 0;
    int hasTz = 0;
};
