// A scripted stand-in for `codex app-server`: a small Python program written as `codex` into a
// temporary folder that is put first on PATH for the life of the object. It logs every line it
// reads to `log.jsonl` and answers by method (see kFakeCodexScript); tests use it wherever the
// real tool is not needed.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "test_support.h"

namespace wendloft::testing {

// Gives tests a codex program whose behaviour is picked by the method name of each request. The
// C++ class writes this script into its own folder and puts that folder on PATH; the script logs
// each line before acting on it, and the class reads the log back to show what was sent. Messages
// without an id are logged but not answered. The "Once" methods leave a marker file in the folder,
// so a restarted child sees that the first one already slept or died and answers normally.
inline constexpr const char* kFakeCodexScript = R"PY(#!/usr/bin/python3
import json, os, sys, time
HERE = os.path.dirname(os.path.abspath(__file__))
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
def raw(text):
    sys.stdout.write(text); sys.stdout.flush()
def note(line):
    with open(os.path.join(HERE, "log.jsonl"), "a") as f:
        f.write(line if line.endswith("\n") else line + "\n")
def once(name):
    marker = os.path.join(HERE, name)
    if os.path.exists(marker):
        return False
    open(marker, "w").close()
    return True
sys.stderr.write("fake codex starting Authorization: Bearer sk-secret\n"); sys.stderr.flush()
for line in sys.stdin:
    note(line)
    msg = json.loads(line)
    rid, method, params = msg.get("id"), msg.get("method"), msg.get("params")
    if rid is None:
        continue
    if method == "initialize":
        send({"id": rid, "result": {"userAgent": "fake"}})
    elif method == "echo":
        send({"id": rid, "result": params})
    elif method == "numeric":
        send({"id": int(rid), "result": "by number"})
    elif method == "fail":
        send({"id": rid, "error": {"code": -32600, "message": " nope "}})
    elif method == "notify":
        for i in range(params["count"]):
            send({"method": "item/agentMessage/delta", "params": {"seq": i}})
        send({"id": rid, "result": "done"})
    elif method == "garbage":
        raw("not json at all\n")
        raw("{\"method\": \"over/long\", \"params\": \"" + "x" * (17 * 1024 * 1024) + "\"}\n")
        raw("\n   \n")
        send({"method": "after/garbage"})
        send({"id": rid, "result": "survived"})
    elif method == "sized":
        prefix = '{"id":' + json.dumps(rid) + ',"result":"'
        raw(prefix + "a" * (params["bytes"] - len(prefix) - 2) + '"}\n')
    elif method == "slow":
        time.sleep(params["seconds"])
        send({"id": rid, "result": "late"})
    elif method == "slowOnce":
        if once("slept"):
            time.sleep(5)
        send({"id": rid, "result": "quick"})
    elif method == "dieOnce":
        if once("died"):
            sys.stderr.write("fatal: token=abc123&x\n"); sys.stderr.flush()
            os._exit(3)
        send({"id": rid, "result": "second child"})
    elif method == "die":
        os._exit(4)
    elif method == "ask":
        send({"id": 0, "method": "item/commandExecution/requestApproval", "params": {"command": "ls"}})
        reply = json.loads(sys.stdin.readline())
        note(json.dumps(reply))
        send({"id": rid, "result": reply})
    else:
        send({"id": rid, "error": {"code": -32601, "message": "unknown method " + str(method)}})
)PY";

class FakeCodex {
 public:
  // The old PATH is kept behind the new folder because the script and other tools still have to be
  // found. The initializer already uses dir_, so dir_ must be constructed first.
  FakeCodex()
      : path_("PATH", dir_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    // The script becomes runnable only after the chmod that follows, so the object is ready for
    // use once the constructor has returned.
    writeFile(dir_ / "codex", kFakeCodexScript);
    ::chmod((dir_ / "codex").c_str(), 0755);
  }
  const TempDir& dir() const { return dir_; }
  // Every JSON line the stand-ins received, across children.
  std::vector<boost::json::value> received() const {
    // Parses the log afresh on each call. The script closes the log before it sends its answer, so
    // a test that has the answer to a request will find that request here.
    std::vector<boost::json::value> out;
    const std::string text = readFile(dir_ / "log.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      // For a last line without a newline, end is npos and the length is huge; substr cuts it to
      // what is left, and the check below ends the loop.
      out.push_back(boost::json::parse(text.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  int count(std::string_view method) const {
    int n = 0;
    for (const auto& v : received()) {
      // Replies sent to the script's own "ask" request are logged too and need not have a method,
      // so a missing key is skipped and not treated as an error.
      const auto* m = v.as_object().if_contains("method");
      if (m && m->is_string() && m->get_string() == method) ++n;
    }
    return n;
  }

 private:
  // Must stay above path_: members are built in this order and destroyed in reverse, so PATH stops
  // naming the folder before the folder object goes away.
  TempDir dir_;
  ScopedEnv path_;
};

}  // namespace wendloft::testing
