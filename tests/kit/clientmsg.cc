/*
 * Turns one received message into a ClientMessage. DecodeOutput picks the path by function name:
 * formats of client-Message are expanded one by one and Rise keeps the worst severity, a
 * marshalled error goes to DecodeMarshalledText, and finished text is split by AddFormattedLines.
 * Lines end up in wire order, which Text() reverses for display. A false result leaves a reason in
 * why, and the message may then be partly filled.
 */
#include "kit/clientmsg.h"

#include <cstdlib>

namespace kit {

namespace {

// A bracket group starting at fmt[at] == '[': its parts, or false when the
// text there is no group (then the bracket is plain text).
struct Group {
    // Views into the parsed format, so a Group must not outlive that text.
    std::string_view prefix, name, suffix, alt;
    bool hasAlt = false;
    size_t end = 0;   // one past the closing bracket
};

// For "[by %user%|none]" this gives prefix "by ", name "user", an empty suffix and alt "none". On
// false, some parts may already be set, so the caller must ignore the group.
bool ParseGroup(std::string_view fmt, size_t at, Group *g) {
    size_t a = fmt.find('%', at + 1);
    if (a == std::string_view::npos) return false;
    std::string_view prefix = fmt.substr(at + 1, a - at - 1);
    if (prefix.find_first_of("[]|") != std::string_view::npos) return false;
    size_t b = fmt.find('%', a + 1);
    // An empty name or a quoted "%'" after the bracket makes no group, which leaves "%%" and
    // quoted text to ExpandFormat.
    if (b == std::string_view::npos || b == a + 1 || fmt[a + 1] == '\'') return false;
    std::string_view name = fmt.substr(a + 1, b - a - 1);
    if (name.find_first_of("[]|") != std::string_view::npos) return false;
    size_t s = fmt.find_first_of("|][", b + 1);
    // Groups do not nest: an opening bracket before the closing one turns the outer bracket into
    // plain text.
    if (s == std::string_view::npos || fmt[s] == '[') return false;
    g->prefix = prefix;
    g->name = name;
    g->suffix = fmt.substr(b + 1, s - b - 1);
    if (fmt[s] == ']') {
        g->end = s + 1;
        return true;
    }
    size_t c = fmt.find_first_of("[]", s + 1);
    if (c == std::string_view::npos || fmt[c] == '[') return false;
    g->hasAlt = true;
    g->alt = fmt.substr(s + 1, c - s - 1);
    g->end = c + 1;
    return true;
}

std::string Trim(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Accepts a number only if it fills the whole string. Twenty characters are enough for any signed
// 64-bit value. An empty or overlong string leaves *v untouched, but trailing text fails after *v
// has been written.
bool ParseInt(std::string_view s, long long *v) {
    if (s.empty() || s.size() > 20) return false;
    std::string t(s);
    char *end = nullptr;
    *v = strtoll(t.c_str(), &end, 10);
    return end && *end == '\0';
}

// With equal severities the later line wins, so generic comes from the last line that has the
// highest severity.
void Rise(ClientMessage *m, int sev, int gen) {
    if (sev >= m->severity) {
        m->severity = sev;
        m->generic = gen;
    }
}

// Lines of an already formatted text (newest first on the wire) in wire
// order, index 0 first.
void AddFormattedLines(ClientMessage *m, const std::string &data, uint32_t code) {
    // Trailing newlines go first, or they would become empty lines at the front of the wire order.
    // "b\na\n" is stored as "a", "b", and Text() gives "b\na" again. Empty data still adds one
    // empty line.
    std::string text = Trim(data);
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t nl = text.find('\n', at);
        parts.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        MessageLine l;
        l.code = code;
        l.text = *it;
        m->lines.push_back(l);
    }
}

}   // namespace

// Scans once from left to right. Values are appended without being scanned again, so a "%" or "["
// inside a value stays literal; only the parts of a group are expanded recursively. With n set to
// "5", "100%% [of %n%]" gives "100% of 5"; with n unset it gives "100% ".
std::string ExpandFormat(std::string_view fmt, const Lookup &lookup) {
    std::string out;
    size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c == '%') {
            if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
                out += '%';
                i += 2;
                continue;
            }
            if (i + 1 < fmt.size() && fmt[i + 1] == '\'') {
                size_t q = fmt.find("'%", i + 2);
                // Without a closing "'%" the text falls through and is treated as an ordinary
                // placeholder.
                if (q != std::string_view::npos) {
                    out.append(fmt.substr(i + 2, q - i - 2));
                    i = q + 2;
                    continue;
                }
            }
            size_t q = fmt.find('%', i + 1);
            // A "%" without a partner is kept as text, so "50% off" comes out unchanged.
            if (q == std::string_view::npos) {
                out += '%';
                ++i;
                continue;
            }
            if (auto v = lookup(fmt.substr(i + 1, q - i - 1))) out += *v;
            i = q + 1;
            continue;
        }
        if (c == '[') {
            Group g;
            if (ParseGroup(fmt, i, &g)) {
                auto v = lookup(g.name);
                if (v && !v->empty()) {
                    out += ExpandFormat(g.prefix, lookup);
                    out += *v;
                    out += ExpandFormat(g.suffix, lookup);
                } else if (g.hasAlt) {
                    out += ExpandFormat(g.alt, lookup);
                }
                i = g.end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string ExpandFormat(std::string_view fmt, const WireVars &vars) {
    return ExpandFormat(fmt, [&](std::string_view name) -> std::optional<std::string> {
        if (name.empty()) return std::nullopt;
        // If a name occurs twice, the first variable counts.
        for (const auto &v : vars)
            if (v.first == name) return v.second;
        return std::nullopt;
    });
}

std::string ClientMessage::Text() const {
    std::string t;
    for (size_t i = lines.size(); i-- > 0;) {
        t += lines[i].text;
        if (i) t += '\n';
    }
    return t;
}

const char *ClientMessage::SeverityWord() const {
    static const char *words[] = {"empty", "info", "warning", "error", "fatal"};
    return severity >= 0 && severity <= 4 ? words[severity] : "unknown";
}

// Reads all the number fields first, because the offsets count from the text block that follows
// the last of them. Lines are appended to out without clearing it, and severity and generic are
// set only on success. Fields 3, 2, 1, 5, 0 and the text "a%%b" give severity 3, generic 2 and one
// line with code 5 and text "a%b".
bool DecodeMarshalledText(std::string_view data, ClientMessage *out, std::string *why) {
    size_t at = 0;
    auto field = [&](long long *v) {
        size_t nul = data.find('\0', at);
        if (nul == std::string_view::npos) return false;
        bool ok = ParseInt(data.substr(at, nul - at), v);
        at = nul + 1;
        return ok;
    };
    long long sev, gen, count;
    if (!field(&sev) || !field(&gen) || !field(&count) || count < 0 || count > 20) {
        *why = "bad marshalled error header";
        return false;
    }
    std::vector<std::pair<long long, long long>> ids;
    for (long long i = 0; i < count; ++i) {
        long long code, off;
        if (!field(&code) || !field(&off) || off < 0) {
            *why = "bad marshalled message entry";
            return false;
        }
        ids.emplace_back(code, off);
    }
    std::string_view block = data.substr(at);
    for (const auto &[code, off] : ids) {
        // An empty block with offset 0 passes this test and is then rejected by the search for the
        // NUL.
        if ((size_t)off >= block.size() && !(block.empty() && off == 0)) {
            *why = "message offset past the text block";
            return false;
        }
        size_t nul = block.find('\0', (size_t)off);
        if (nul == std::string_view::npos) {
            *why = "message text without NUL";
            return false;
        }
        MessageLine l;
        l.code = (uint32_t)code;
        std::string_view t = block.substr((size_t)off, nul - (size_t)off);
        for (size_t i = 0; i < t.size(); ++i) {
            l.text += t[i];
            if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') ++i;
        }
        out->lines.push_back(l);
    }
    out->severity = (int)sev;
    out->generic = (int)gen;
    return true;
}

bool DecodeOutput(const WireMsg &m, ClientMessage *out, std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    *out = ClientMessage();
    out->func = m.func;
    const std::string *data = m.Get("data");
    if (m.func == "client-Message") {
        WireVars args;
        // The filter goes by prefix, so a placeholder whose name merely starts with "code", "fmt"
        // or "lfmt" expands to nothing.
        for (const auto &v : m.vars)
            if (v.first != "func" && v.first.rfind("code", 0) != 0 && v.first.rfind("fmt", 0) != 0 &&
                v.first.rfind("lfmt", 0) != 0)
                args.push_back(v);
        // Indexes must run from 0 without a gap: after code0, a missing code1 ends the loop even
        // if code2 was sent.
        for (int i = 0;; ++i) {
            const std::string *code = m.Get("code" + std::to_string(i));
            if (!code) break;
            long long c;
            if (!ParseInt(*code, &c) || c < 0 || c > 0xffffffffLL) {
                *why = "bad code" + std::to_string(i);
                return false;
            }
            MessageLine l;
            l.code = (uint32_t)c;
            if (const std::string *f = m.Get("fmt" + std::to_string(i))) l.fmt = *f;
            if (const std::string *f = m.Get("lfmt" + std::to_string(i))) l.lfmt = *f;
            l.text = ExpandFormat(l.fmt, args);
            // Both values come out of the code itself: 0x30220011 has severity 3 in its top four
            // bits and generic 0x22, which is 34.
            Rise(out, l.Severity(), l.Generic());
            out->lines.push_back(l);
        }
        if (out->lines.empty()) {
            *why = "client-Message without code0";
            return false;
        }
        return true;
    }
    if (m.func == "client-OutputInfo") {
        const std::string *level = m.Get("level");
        long long g = 0;
        // The result is ignored on purpose of leniency: a missing level leaves generic at 0 and
        // the message is still accepted.
        if (level) ParseInt(*level, &g);
        out->severity = 1;
        out->generic = (int)g;
        AddFormattedLines(out, data ? *data : "", 0);
        return true;
    }
    if (m.func == "client-HandleError") return DecodeMarshalledText(data ? *data : "", out, why);
    if (m.func == "client-OutputError" || m.func == "client-ErrorPause") {
        // The presence of "warning" decides, whatever its value.
        out->severity = m.Get("warning") ? 2 : 3;
        AddFormattedLines(out, data ? *data : "", 0);
        return true;
    }
    *why = "not an output message";
    return false;
}

}   // namespace kit
