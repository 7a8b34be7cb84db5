/*
 * Looks up a fixed list of common keywords by language id. The words live in constexpr arrays of
 * string views, each in alphabetical order; kTable pairs an id with a span over one of them, and
 * keywordsFor scans the table and returns that span without copying. Nothing is built at run time,
 * so the lookup takes no lock, allocates nothing and needs no earlier call. A new language takes
 * an array and a row; an array without a row is never found.
 */
#include "intel/keywords.h"

#include <array>

namespace wendloft::intel {
namespace {

using namespace std::string_view_literals;

// The sv suffix makes std::array deduce std::string_view as its element type, and the length
// follows from the number of words. Plain literals would give an array of const char*, which does
// not convert to the span in Row.
constexpr auto kSwift = std::array{"actor"sv,     "async"sv,    "await"sv,  "class"sv,  "enum"sv,
                                   "extension"sv, "func"sv,     "guard"sv,  "import"sv, "let"sv,
                                   "private"sv,   "protocol"sv, "public"sv, "return"sv, "struct"sv,
                                   "switch"sv,    "throws"sv,   "try"sv,    "var"sv};
constexpr auto kTypeScript =
    std::array{"async"sv,   "await"sv,    "class"sv,  "const"sv,     "export"sv,
               "from"sv,    "function"sv, "import"sv, "interface"sv, "let"sv,
               "private"sv, "public"sv,   "return"sv, "type"sv,      "undefined"sv};
constexpr auto kJavaScript = std::array{
    "async"sv,    "await"sv,  "class"sv, "const"sv, "export"sv, "extends"sv, "from"sv,
    "function"sv, "import"sv, "let"sv,   "new"sv,   "return"sv, "this"sv,    "undefined"sv};
constexpr auto kGo =
    std::array{"break"sv,  "case"sv,   "chan"sv,      "const"sv, "defer"sv,   "func"sv,
               "go"sv,     "import"sv, "interface"sv, "map"sv,   "package"sv, "range"sv,
               "return"sv, "select"sv, "struct"sv,    "type"sv,  "var"sv};
constexpr auto kRust = std::array{"async"sv,  "await"sv,  "enum"sv,  "fn"sv,   "impl"sv,
                                  "let"sv,    "match"sv,  "mod"sv,   "mut"sv,  "pub"sv,
                                  "return"sv, "struct"sv, "trait"sv, "type"sv, "use"sv};
constexpr auto kPython =
    std::array{"async"sv,  "await"sv,   "class"sv, "def"sv,   "elif"sv, "else"sv,
               "except"sv, "finally"sv, "for"sv,   "from"sv,  "if"sv,   "import"sv,
               "lambda"sv, "return"sv,  "try"sv,   "while"sv, "with"sv, "yield"sv};
// Two rows of kTable, json and yaml, point at this one array, so a word added here appears for
// both.
constexpr auto kJsonYaml = std::array{"false"sv, "null"sv, "true"sv};
constexpr auto kHtml = std::array{"body"sv,  "button"sv, "div"sv,     "head"sv, "html"sv,
                                  "input"sv, "script"sv, "section"sv, "style"sv};
constexpr auto kCss =
    std::array{"align-items"sv, "background"sv, "border"sv, "color"sv,  "display"sv,
               "flex"sv,        "grid"sv,       "margin"sv, "padding"sv};
constexpr auto kShell = std::array{"case"sv,   "cd"sv, "do"sv,  "done"sv, "elif"sv, "else"sv,
                                   "export"sv, "fi"sv, "for"sv, "if"sv,   "then"sv, "while"sv};
constexpr auto kSql = std::array{"from"sv,  "group"sv,  "insert"sv, "join"sv, "limit"sv,
                                 "order"sv, "select"sv, "update"sv, "where"sv};
constexpr auto kRuby = std::array{"class"sv, "def"sv, "do"sv,     "else"sv,    "elsif"sv,
                                  "end"sv,   "if"sv,  "module"sv, "require"sv, "return"sv};
constexpr auto kPhp = std::array{"class"sv, "echo"sv,      "else"sv,   "foreach"sv, "function"sv,
                                 "if"sv,    "namespace"sv, "return"sv, "use"sv};
constexpr auto kKotlin = std::array{"class"sv,  "data"sv,      "else"sv,   "for"sv, "fun"sv, "if"sv,
                                    "import"sv, "interface"sv, "return"sv, "val"sv, "var"sv};
constexpr auto kJava =
    std::array{"class"sv, "else"sv,       "extends"sv, "final"sv,     "for"sv,
               "if"sv,    "implements"sv, "import"sv,  "interface"sv, "return"sv};
constexpr auto kC = std::array{"char"sv,    "const"sv, "else"sv,   "enum"sv,   "for"sv, "if"sv,
                               "include"sv, "int"sv,   "return"sv, "struct"sv, "void"sv};
constexpr auto kCpp =
    std::array{"class"sv,   "const"sv,     "else"sv,   "enum"sv,     "for"sv,  "if"sv,
               "include"sv, "namespace"sv, "return"sv, "template"sv, "using"sv};
constexpr auto kCSharp = std::array{"class"sv,     "else"sv,   "for"sv,    "if"sv,    "interface"sv,
                                    "namespace"sv, "return"sv, "static"sv, "using"sv, "var"sv};

// A row owns no text: it holds views of literals and arrays with static storage. The span hides
// the length, which differs between arrays, so all rows share one type.
struct Row {
  std::string_view language;
  std::span<const std::string_view> keywords;
};

// Ids must be unique, since the scan stops at the first match and a second row with the same id
// would never be reached.
constexpr std::array kTable{
    Row{"swift", kSwift},
    Row{"typescript", kTypeScript},
    Row{"javascript", kJavaScript},
    Row{"go", kGo},
    Row{"rust", kRust},
    Row{"python", kPython},
    Row{"json", kJsonYaml},
    Row{"yaml", kJsonYaml},
    Row{"html", kHtml},
    Row{"css", kCss},
    Row{"shell", kShell},
    Row{"sql", kSql},
    Row{"ruby", kRuby},
    Row{"php", kPhp},
    Row{"kotlin", kKotlin},
    Row{"java", kJava},
    Row{"c", kC},
    Row{"cpp", kCpp},
    Row{"csharp", kCSharp},
};

}  // namespace

// Compares the whole id, case included: "c" does not match "cpp", and "Go" finds no row and gives
// the empty span. A returned span stays valid for the whole run of the program.
std::span<const std::string_view> keywordsFor(std::string_view language) {
  for (const Row& row : kTable) {
    if (row.language == language) return row.keywords;
  }
  return {};
}

}  // namespace wendloft::intel
