/*
 * Matches a whole name against a pattern by walking both together and recursing at each star.
 */
#include "dmc/reports/dmnamematch.h"

bool DmNameMatches(const char *p, const char *t, bool fold) {
    for (; *p; p++, t++) {
        if (*p == '*') {
            while (p[1] == '*') p++;
            // Tries every tail of the name, including the empty one.
            for (const char *s = t;; s++) {
                if (DmNameMatches(p + 1, s, fold)) return true;
                if (!*s) return false;
            }
        }
        char c = *t;
        if (fold && c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (!c || c != *p) return false;
    }
    return !*t;
}
