// Prompts through q9tc against the real q9d: passwords from -a options or
// standard input, sent as a client sends them; at the end of input the
// command fails at once with the prompt named, instead of waiting.
#include <gtest/gtest.h>

#include <string>

#include "kit/scratch.h"

namespace {

struct Ran {
    int status;
    std::string out;
};

// HOME is the scratch root: a login keeps its ticket there.
Ran Q9tc(const ScratchDir &root, const std::string &args, const std::string &input = "") {
    Ran r;
    std::string cmd = "cd '" + root.Dir() + "' && " + (input.empty() ? "" : "printf '" + input + "' | ") + "HOME='" +
                      root.Dir() + "' " Q9_BINARY_DIR "/tests/q9tc -r '" + root.Dir() + "' -u alice " + args +
                      (input.empty() ? " </dev/null" : "") + " 2>&1";
    r.status = RunShell(cmd, &r.out);
    return r;
}

}   // namespace

TEST(Prompts, PasswordsFromOptionsOrInputAndTheEndOfInput) {
    ScratchDir root("q9prompt");
    struct Case {
        const char *args;
        const char *input;
        bool ok;
        const char *mustHave;
    } cases[] = {
        // clang-format off
        {"user -i", "User: alice\\nEmail: alice@example.com\\nFullName: Alice\\n", true, "User alice saved."},
        {"passwd", "", false, "end of input at the prompt \"Enter new password: \""},
        {"-a Secret12x -a Secret12x passwd", "", true, "Password updated."},
        {"-a Secret12x login", "", true, "User alice logged in."},
        {"login", "Secret12x\\n", true, "User alice logged in."},
        {"-a wrong login", "", false, "Password invalid."},
        {"login", "", false, "end of input at the prompt \"Enter password: \""},
        {"-a Secret12x passwd", "Other34y\\nOther34y\\n", true, "Password updated."},
        {"-a Other34y login", "", true, "User alice logged in."},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.args) + " < " + c.input);
        Ran r = Q9tc(root, c.args, c.input);
        EXPECT_EQ(r.status == 0, c.ok) << r.out;
        EXPECT_NE(r.out.find(c.mustHave), std::string::npos) << r.out;
    }
}
