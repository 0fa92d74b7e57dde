// LbrScript: an archive trigger. Every operation on the revision runs the
// trigger's command as a child process with the operation name ("read",
// "write", "delete" or "modtime"): reading returns the command's output,
// writing feeds it the content on its standard input.
//
// The command line comes from the trigger definition; its "%name%"
// variables ("file", "rev", "op", "time" and the trigger's own) are filled
// in word by word after the line is split, so a file name is always one
// argument and never reaches a shell. A line that expands to text
// beginning with "pass" runs nothing and succeeds (a read returns the line
// itself); one beginning with "fail" fails every operation.
//
// A command that exits non-zero after less than 4096 bytes of output fails
// the operation with that output as the reason; longer output is taken as
// content and its exit status is not waited for.
#pragma once

#include <memory>

#include "lbr/lbr.h"

class LbrScriptChild;

class LbrScript : public Lbr {
public:
    LbrScript(const StrPtr &file, const StrPtr &rev);
    ~LbrScript() override;

    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *) override { isOpen = 0; }
    int Exists() override { return 1; }
    void SetModTime(int t) override;
    void Checkin(Error *e) override;
    int ModTime(Error *e) override;
    void Delete(Error *e) override;
    // Takes ownership of vars.
    void SetScript(const StrPtr &name, const StrPtr &command, StrDict *vars) override;

private:
    enum { RUN = 0, PASS = 1, FAIL = 2, PASSED = 3 };
    // Runs the command for an operation; false with e set when it failed.
    bool Run(const char *op, Error *e);
    // The failure text of the child's run, reported for op; true when one
    // was reported.
    bool ReportFailure(const char *op, Error *e);
    StrDict *Vars();

    StrBuf trigger;
    StrBuf command;
    StrDict *vars = nullptr;
    std::unique_ptr<LbrScriptChild> child;
    int mode = RUN;
};
