// JSON-RPC messages to and from a language server: the exact bodies the agent sends, position
// conversion, sorting what a server sends, answers to a server's own requests, and file URIs.
#include <gtest/gtest.h>

#include <string>

#include "lsp/messages.h"
#include "lsp/uri.h"

namespace wendloft::lsp {
namespace {

// Compares the bodies the agent sends as exact text and checks how bodies from a server are taken
// apart. parseIncoming sorts a body into response, request, notification or invalid, and its
// result goes straight into answerServerRequest for the server's own requests. Positions are
// converted on the way out, from one-based to zero-based. The URI tests cover both directions,
// fileURI and uriPath, and then the reduction to a path below the root.
TEST(ServerPosition, OneBasedToZeroBased) {
  struct Case {
    std::int64_t line, column, wantLine, wantCharacter;
  };
  // One is subtracted and the result kept within 0 to 2147483647, the largest signed 32-bit value.
  // So 2147483649 gives 2147483648 and is cut to the limit. INT64_MIN must be caught before the
  // subtraction, which would overflow.
  const Case cases[] = {
      {0, 0, 0, 0},
      {10, 5, 9, 4},
      {1, 1, 0, 0},
      {-7, -1, 0, 0},
      {INT64_MIN, INT64_MAX, 0, 2147483647},
      {2147483649LL, 3, 2147483647, 2},
  };
  for (const auto& c : cases) {
    const Position p = toServerPosition(c.line, c.column);
    EXPECT_EQ(p.line, c.wantLine) << c.line;
    EXPECT_EQ(p.character, c.wantCharacter) << c.column;
  }
}

TEST(OutgoingMessages, ExactBodies) {
  const std::pair<std::string, std::string> cases[] = {
      {initializeRequest(1, "file:///w"),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":null,"rootUri":"file:///w",)"
       R"("capabilities":{"textDocument":{"completion":{"completionItem":{"snippetSupport":false}},"definition":{},)"
       R"("hover":{"contentFormat":["markdown","plaintext"]},"publishDiagnostics":{},"rename":{}}}}})"},
      {initializedNotification(), R"({"jsonrpc":"2.0","method":"initialized","params":{}})"},
      {didOpenNotification("file:///w/a.ts", "typescript", 3, "let a = 1 < 2;\n"),
       R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///w/a.ts",)"
       R"("languageId":"typescript","version":3,"text":"let a = 1 \u003c 2;\n"}}})"},
      {didChangeNotification("file:///w/a.ts", 4, "x"),
       R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"file:///w/a.ts",)"
       R"("version":4},"contentChanges":[{"text":"x"}]}})"},
      {didCloseNotification("file:///w/a.ts"),
       R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":{"uri":"file:///w/a.ts"}}})"},
      {positionRequest(7, "textDocument/hover", "file:///w/a.ts", 10, 5),
       R"({"jsonrpc":"2.0","id":7,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///w/a.ts"},)"
       R"("position":{"line":9,"character":4}}})"},
      {renameRequest(8, "file:///w/a.ts", 0, 0, "total"),
       R"({"jsonrpc":"2.0","id":8,"method":"textDocument/rename","params":{"textDocument":{"uri":"file:///w/a.ts"},)"
       R"("position":{"line":0,"character":0},"newName":"total"}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(OutgoingMessages, InvalidUtf8TextStaysValidJson) {
  // A lone 0xFF byte is not valid UTF-8 and would make the whole message unreadable to the server.
  // It is replaced by the escape for U+FFFD, and the search below looks for those six characters
  // as written.
  const std::string body = didOpenNotification("file:///w/a.py", "python", 1, "x = '\xff'");
  EXPECT_NE(body.find(R"(x = '\ufffd')"), std::string::npos) << body;
}

TEST(IncomingMessages, Sorting) {
  using Kind = Incoming::Kind;
  struct Case {
    const char* body;
    Kind kind;
    // Set only for a response whose id is a number that is not negative. "abc" and -1 still count
    // as responses but match no request of ours. A server's request with id 1 has none either, so
    // it cannot be taken for the answer to our request 1.
    std::optional<std::int64_t> responseId;
    const char* method;
    const char* error;
  };
  // A method with an id is a request; without an id, or with a null one, it is a notification. An
  // id without a method needs a result or an error to be a response, and a null result is enough.
  // Broken or empty JSON is sorted as invalid instead of throwing, so one bad body need not end
  // the connection.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"contents":"x"}})", Kind::kResponse, 3, "", ""},
      {R"({"jsonrpc":"2.0","id":4,"result":null})", Kind::kResponse, 4, "", ""},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unhandled method"}})",
       Kind::kResponse, 5, "", "Unhandled method"},
      {R"({"id":6,"error":{"code":-32800}})", Kind::kResponse, 6, "",
       "language server error -32800"},
      {R"({"id":6,"error":"boom"})", Kind::kResponse, 6, "",
       "language server answered with a malformed error"},
      {R"({"id":"abc","result":1})", Kind::kResponse, std::nullopt, "", ""},
      {R"({"id":-1,"result":1})", Kind::kResponse, std::nullopt, "", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"workspace/configuration","params":{"items":[{}]}})",
       Kind::kRequest, std::nullopt, "workspace/configuration", ""},
      {R"({"jsonrpc":"2.0","id":"p1","method":"window/workDoneProgress/create"})", Kind::kRequest,
       std::nullopt, "window/workDoneProgress/create", ""},
      {R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///a","diagnostics":[]}})",
       Kind::kNotification, std::nullopt, "textDocument/publishDiagnostics", ""},
      {R"({"jsonrpc":"2.0","method":"$/progress","id":null})", Kind::kNotification, std::nullopt,
       "$/progress", ""},
      {R"({"id":2})", Kind::kInvalid, std::nullopt, "", ""},
      {R"({"method":5})", Kind::kInvalid, std::nullopt, "", ""},
      {R"({"id":{},"result":1})", Kind::kInvalid, std::nullopt, "", ""},
      {"[1]", Kind::kInvalid, std::nullopt, "", ""},
      {"{\"id\":1,", Kind::kInvalid, std::nullopt, "", ""},
      {"", Kind::kInvalid, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const Incoming in = parseIncoming(c.body);
    EXPECT_EQ(in.kind, c.kind) << c.body;
    EXPECT_EQ(in.responseId(), c.responseId) << c.body;
    EXPECT_EQ(in.method, c.method) << c.body;
    // An error without a message still gets a text, built from its code, as with -32800. An error
    // that is no object gets a fixed one, so a failed response does not pass for a successful one.
    EXPECT_EQ(in.error ? in.error->message : "", c.error) << c.body;
  }
  EXPECT_EQ(protocol::toJson(parseIncoming(R"({"id":3,"result":{"b":1,"a":[2]}})").result),
            R"({"a":[2],"b":1})");
}

TEST(ServerRequests, EveryOneIsAnswered) {
  // A server may wait for these replies, so even an unknown method gets one, with the JSON-RPC
  // code for a method not found. The id returns with its type kept, "r" as a string. A
  // configuration answer needs one entry per requested item, here two nulls for two sections and
  // an empty list without params. Edits and showing documents are declined in the result, not
  // through an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1,"method":"workspace/configuration","params":{"items":[{"section":"python"},{"section":"x"}]}})",
       R"({"jsonrpc":"2.0","id":1,"result":[null,null]})"},
      {R"({"id":2,"method":"workspace/configuration"})", R"({"jsonrpc":"2.0","id":2,"result":[]})"},
      {R"({"id":"r","method":"client/registerCapability","params":{"registrations":[]}})",
       R"({"jsonrpc":"2.0","id":"r","result":null})"},
      {R"({"id":3,"method":"window/workDoneProgress/create","params":{"token":"t"}})",
       R"({"jsonrpc":"2.0","id":3,"result":null})"},
      {R"({"id":4,"method":"workspace/semanticTokens/refresh"})",
       R"({"jsonrpc":"2.0","id":4,"result":null})"},
      {R"({"id":5,"method":"workspace/applyEdit","params":{"edit":{}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"applied":false,"failureReason":"edits are applied by the client"}})"},
      {R"({"id":6,"method":"window/showDocument","params":{"uri":"https://x"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"success":false}})"},
      {R"({"id":7,"method":"custom/thing"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not supported: custom/thing"}})"},
  };
  for (const auto& [request, answer] : cases)
    EXPECT_EQ(answerServerRequest(parseIncoming(request)), answer) << request;
}

TEST(FileUris, BuildAndRead) {
  // Slashes stay, while "#", "?" and "%" are escaped because they would otherwise end the path or
  // start an escape. Text beyond ASCII is escaped byte by byte, so the two bytes C3 A9 give
  // %C3%A9. Doubled slashes and dot-dot segments are resolved first, which gives one file a single
  // URI however its path was written.
  const std::pair<const char*, const char*> built[] = {
      {"/w/a.ts", "file:///w/a.ts"},
      {"/w/my project/a b.ts", "file:///w/my%20project/a%20b.ts"},
      {"/w/x#1?.py", "file:///w/x%231%3F.py"},
      {"/w/caf\xC3\xA9/%.js", "file:///w/caf%C3%A9/%25.js"},
      {"/w//sub/../a.go", "file:///w/a.go"},
  };
  for (const auto& [path, want] : built) {
    EXPECT_EQ(fileURI(path), want) << path;
    EXPECT_TRUE(uriPath(want).has_value()) << want;
  }
  // Reading must undo building exactly, or an answer about a file could not be matched to its
  // path.
  EXPECT_EQ(uriPath(fileURI("/w/my project/caf\xC3\xA9 #1.ts")), "/w/my project/caf\xC3\xA9 #1.ts");

  // The scheme may be in any letter case, and the host must be empty or localhost, since another
  // host names a file elsewhere. %00 is refused because a zero byte would cut the path short in
  // system calls, and %zz because it is no hex pair.
  const std::pair<const char*, std::optional<std::string>> read[] = {
      {"file:///w/a%20b.ts", "/w/a b.ts"},   {"file://localhost/w/a.ts", "/w/a.ts"},
      {"FILE:///w/a.ts", "/w/a.ts"},         {"file:///w/a%3A.ts", "/w/a:.ts"},
      {"file:///w/./x/../a.ts", "/w/a.ts"},  {"file://server/share/a.ts", std::nullopt},
      {"untitled:Untitled-1", std::nullopt}, {"file:relative/a.ts", std::nullopt},
      {"file:///w/%00x", std::nullopt},      {"file:///w/%zz", std::nullopt},
      {"not a uri", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [uri, want] : read) EXPECT_EQ(uriPath(uri), want) << uri;
}

TEST(FileUris, RelativeToTheRoot) {
  // The comparison goes by whole components: "..foo" is an ordinary folder name, and "my
  // project-2" is a different folder despite the shared prefix. The root itself and anything
  // outside it both give an empty string, so callers cannot tell the two apart.
  const std::pair<const char*, const char*> cases[] = {
      {"file:///w/my%20project/src/a.ts", "src/a.ts"},
      {"file:///w/my%20project/..foo/a.ts", "..foo/a.ts"},
      {"file:///w/my%20project", ""},
      {"file:///w/my%20project/", ""},
      {"file:///w/my%20project-2/a.ts", ""},
      {"file:///w/my%20project/../x.ts", ""},
      {"file:///w", ""},
      {"https://host/w/my%20project/a.ts", ""},
  };
  for (const auto& [uri, want] : cases)
    EXPECT_EQ(uriPathRelativeToRoot(uri, "/w/my project"), want) << uri;
  // A slash at the end of the root must not change the result.
  EXPECT_EQ(uriPathRelativeToRoot("file:///w/my%20project/a.ts", "/w/my project/"), "a.ts");
}

}  // namespace
}  // namespace wendloft::lsp
