// The `agent-approval-hook` command: Claude Code runs it before each tool use. It reads the
// tool question from standard input, asks the agent's approval broker over the socket named by
// VANTREL_APPROVAL_SOCKET and prints the decision in Claude Code's hook format. Runs once on the
// main thread of its own short-lived process.
#pragma once

namespace wendloft::claude {

// Reads the question from `inFd` and writes the decision line to `outFd`. Any failure becomes
// a deny with "approval channel unavailable"; always returns 0.
int runApprovalHook(int inFd, int outFd);

}  // namespace wendloft::claude
