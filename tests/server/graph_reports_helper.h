// What the graph report tests share: a repository pushed through the git
// front end, and a command's output in the order a client prints it.
#pragma once

#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

// The repository's form (owner tester, default branch main, LFS on),
// then every reference of git pushed into it.
void PushGitRepo(FormServer &server, kit::GitFront &front, const GitWork &git, const std::string &repo);

// Infos (one line each, newline added) and text output in arrival order.
std::string PrintedOutput(const kit::RunResult &r);

// Lines of text, empty ones left out.
std::vector<std::string> TextLines(const std::string &text);
