/*
 * Holds the progress state and decides when it is shown: setters mark what changed, and Position
 * and Increment go on to Report, which calls the subclass's DoReport.
 */
#include "support/progress.h"

ProgressReport::ProgressReport() { timer.Start(); }

ProgressReport::~ProgressReport() = default;

void ProgressReport::Description(const StrPtr &text) {
    description.Set(text);
    changed |= CH_DESCRIPTION;
}

void ProgressReport::Units(int u) {
    units = u;
    changed |= CH_UNITS;
}

void ProgressReport::Total(int t) {
    total = t;
    changed |= CH_TOTAL;
}

void ProgressReport::Position(int p, int kind) {
    if (p != position) changed |= CH_POSITION;
    position = p;
    Report(kind);
}

void ProgressReport::Increment(int amount, int kind) {
    position += amount;
    if (amount) changed |= CH_POSITION;
    Report(kind);
}

void ProgressReport::Report(int kind) {
    if (kind == REPORT_TICK) {
        // A dropped tick returns before changed is cleared, so its bits carry over to the next
        // report.
        if (timer.Time() < IntervalMs) return;
        timer.Start();
    } else {
        done = kind;
    }
    DoReport(kind);
    changed = 0;
}

void ProgressReport::DoReport(int) {}
