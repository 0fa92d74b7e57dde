// ProgressReport: progress of a long operation. Subclasses show it in
// DoReport; the base reports at most every 500 milliseconds, except the
// final reports (kind REPORT_DONE or REPORT_FAILED), which always go out.
#pragma once

#include "support/strbuf.h"
#include "support/timer.h"

class ProgressReport {
public:
    enum Kind { REPORT_TICK = 0, REPORT_DONE = 1, REPORT_FAILED = 2 };
    // Bits of Changed(): what changed since the last report.
    enum Changes { CH_DESCRIPTION = 1, CH_UNITS = 2, CH_TOTAL = 4, CH_POSITION = 8 };
    static constexpr int IntervalMs = 500;

    ProgressReport();
    virtual ~ProgressReport();

    virtual void Description(const StrPtr &text);
    virtual void Units(int units);
    virtual void Total(int total);
    virtual void Position(int position, int kind = REPORT_TICK);
    virtual void Increment(int amount = 1, int kind = REPORT_TICK);
    virtual void Report(int kind);

    int Changed() const { return changed; }
    const StrPtr &GetDescription() const { return description; }
    int GetUnits() const { return units; }
    int GetTotal() const { return total; }
    int GetPosition() const { return position; }
    int Done() const { return done; }   // the final kind once reported, else 0

protected:
    // Shows the state; Changed() tells what is new. Empty in the base.
    virtual void DoReport(int kind);
    // Restarted at each report; a tick reports once it passes IntervalMs.
    Timer &ReportTimer() { return timer; }

private:
    int changed = 0;
    StrBuf description;
    int units = 0;
    int total = -1;
    int position = 0;
    int done = 0;
    Timer timer;
};
