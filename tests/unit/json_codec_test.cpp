// The JSON rules every record relies on, checked once with tables of cases.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>

#include <boost/system/system_error.hpp>

#include "protocol/envelope.h"
#include "protocol/json_reader.h"
#include "protocol/record.h"

namespace wendloft::protocol {
namespace {

// Smallest record with content: it is nested inside Sample and also serves as a response payload
// in the envelope tests.
struct Inner {
  std::string label;
  static constexpr auto fields() { return std::tuple{field("label", &Inner::label)}; }
};

// Holds one member for each kind of value the codec handles. The defaults matter, because they
// decide what is left out when writing and what remains when a key is absent or null.
struct Sample {
  std::string name;
  std::string note;
  int count = 0;
  std::int64_t big = 0;
  bool flag = false;
  std::optional<bool> maybe;
  std::vector<std::string> list;
  std::map<std::string, int> counts;
  std::optional<Inner> inner;
  RawJson raw;
  double ratio = 0;
  // The tuple order is the order of keys in the output. Entries made with field are written even
  // when empty, so a default Sample gives {"name":"","flag":false}; omitEmpty entries vanish at
  // their empty value. For an optional, empty means holding no value, so maybe set to false is
  // still written.
  static constexpr auto fields() {
    return std::tuple{field("name", &Sample::name),       omitEmpty("note", &Sample::note),
                      omitEmpty("count", &Sample::count), omitEmpty("big", &Sample::big),
                      field("flag", &Sample::flag),       omitEmpty("maybe", &Sample::maybe),
                      omitEmpty("list", &Sample::list),   omitEmpty("counts", &Sample::counts),
                      omitEmpty("inner", &Sample::inner), omitEmpty("raw", &Sample::raw),
                      omitEmpty("ratio", &Sample::ratio)};
  }
};

TEST(JsonEncode, FollowsWritingRules) {
  struct Case {
    const char* what;
    Sample sample;
    const char* json;
  };
  // Applies an edit to a default Sample and returns it, so each row states only the members that
  // differ.
  auto make = [](auto&& edit) {
    Sample s;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"empty fields are left out, required ones stay", Sample{}, R"({"name":"","flag":false})"},
      {"field order is record order, not alphabetical",
       make([](Sample& s) { s.name = "n"; s.count = 2; s.note = "x"; s.flag = true; }),
       R"({"name":"n","note":"x","count":2,"flag":true})"},
      {"optional bool false is present", make([](Sample& s) { s.maybe = false; }),
       R"({"name":"","flag":false,"maybe":false})"},
      {"map keys come out sorted", make([](Sample& s) { s.counts = {{"b", 2}, {"a", 1}, {"B", 3}}; }),
       R"({"name":"","flag":false,"counts":{"B":3,"a":1,"b":2}})"},
      {"html characters are escaped", make([](Sample& s) { s.name = "<a href=\"x\">&</a>"; }),
       R"({"name":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","flag":false})"},
      {"control characters are escaped", make([](Sample& s) { s.name = std::string("a\n\t\x01\\", 5); }),
       R"({"name":"a\n\t\u0001\\","flag":false})"},
      {"invalid UTF-8 becomes U+FFFD, valid stays",
       make([](Sample& s) { s.name = "ok \xC3\xA9 bad \xFF\xC3 end"; }),
       "{\"name\":\"ok \xC3\xA9 bad \\ufffd\\ufffd end\",\"flag\":false}"},
      {"raw JSON is spliced compactly with escapes",
       make([](Sample& s) { s.raw = RawJson::fromText("{ \"a\" : [1, 2],\n \"b\":\"<x> \\\"q\\\"\" }"); }),
       R"({"name":"","flag":false,"raw":{"a":[1,2],"b":"\u003cx\u003e \"q\""}})"},
      {"parsed raw JSON is written with sorted keys",
       make([](Sample& s) { s.raw = RawJson::fromValue(parseJson(R"({"z":1,"a":{"y":2,"b":3}})")); }),
       R"({"name":"","flag":false,"raw":{"a":{"b":3,"y":2},"z":1}})"},
      {"nested record present", make([](Sample& s) { s.inner = Inner{"L"}; }),
       R"({"name":"","flag":false,"inner":{"label":"L"}})"},
      {"64-bit and fractional numbers", make([](Sample& s) { s.big = 9007199254740993; s.ratio = 1765767182.123; }),
       R"({"name":"","big":9007199254740993,"flag":false,"ratio":1765767182.123})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.sample), c.json) << c.what;
}

// JSON has no form for infinity. encode reports that by throwing, whereas success turns the same
// failure into an error envelope, so its caller still has a response to send.
TEST(JsonEncode, NonFiniteNumberIsAnEncodeError) {
  Sample s;
  s.ratio = std::numeric_limits<double>::infinity();
  EXPECT_THROW(encode(s), EncodeError);
  const Envelope env = success("r1", s);
  ASSERT_TRUE(env.error.has_value());
  EXPECT_EQ(env.error->code, "internal_error");
  EXPECT_EQ(env.error->message, "Could not encode response.");
}

TEST(JsonDecode, FollowsReadingRules) {
  struct Case {
    const char* what;
    const char* json;
    bool ok;
    std::string name;
    int count;
  };
  // A number is judged by value, not spelling: 2.0 is accepted as 2, but 1.5 is refused.
  // 99999999999 is a whole number yet exceeds a 32-bit int, so it is refused and not wrapped.
  const Case cases[] = {
      {"exact keys", R"({"name":"a","count":3})", true, "a", 3},
      {"keys differing in case are accepted", R"({"NAME":"b","Count":4})", true, "b", 4},
      {"unknown keys are ignored", R"({"name":"c","other":[1,{"x":2}]})", true, "c", 0},
      {"null record is the zero record", "null", true, "", 0},
      {"null field keeps its zero value", R"({"name":null,"count":null})", true, "", 0},
      {"whole number with a fraction part", R"({"count":2.0})", true, "", 2},
      {"string where a number belongs", R"({"count":"3"})", false, "", 0},
      {"number where a string belongs", R"({"name":3})", false, "", 0},
      {"fractional number for an integer", R"({"count":1.5})", false, "", 0},
      {"integer out of range", R"({"count":99999999999})", false, "", 0},
      {"array where an object belongs", R"([1])", false, "", 0},
      {"object where a list belongs", R"({"list":{}})", false, "", 0},
      {"number inside a list of strings", R"({"list":["a",1]})", false, "", 0},
      {"bool where a string belongs", R"({"name":true})", false, "", 0},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps values from an earlier decode from hiding a field that was
    // not set.
    Sample s;
    EXPECT_EQ(decode(parseJson(c.json), s), c.ok) << c.what;
    // Members are compared only after a successful decode; what a refused one leaves behind is not
    // specified here.
    if (c.ok) {
      EXPECT_EQ(s.name, c.name) << c.what;
      EXPECT_EQ(s.count, c.count) << c.what;
    }
  }
}

// The folded key comes first in the text, so taking the first key that matches would wrongly yield
// "folded".
TEST(JsonDecode, ExactKeyWinsOverCaseInsensitiveMatch) {
  Sample s;
  ASSERT_TRUE(decode(parseJson(R"({"NAME":"folded","name":"exact"})"), s));
  EXPECT_EQ(s.name, "exact");
}

// The value is kept as parsed, and text() writes it with sorted keys, so b and a swap places while
// the array keeps its order.
TEST(JsonDecode, RawFieldKeepsTheValue) {
  Sample s;
  ASSERT_TRUE(decode(parseJson(R"({"raw":{"b":1,"a":[true,null]}})"), s));
  EXPECT_EQ(s.raw.text(), R"({"a":[true,null],"b":1})");
}

// A \u escape naming half of a surrogate pair alone is valid JSON; it reads as U+FFFD. The
// text is also fed through the stream repair cut at every byte, as standard input arrives.
TEST(JsonDecode, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    const char* json;
    std::optional<std::string> text;  // the decoded string; none when still refused
  };
  const char* kFffd = "\xEF\xBF\xBD";
  const std::string one = kFffd, two = one + kFffd;
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, \ud83d\ude00
  const Case cases[] = {
      {"high alone", R"("\ud800")", one},
      {"high alone, upper case", R"("\uD83D")", one},
      {"low alone", R"("\udc00")", one},
      {"high then a character", R"("\ud83dx")", one + "x"},
      {"high then another escape", R"("\ud83d\n")", one + "\n"},
      {"high then a non-low escape", R"("\ud83d\u0041")", one + "A"},
      {"high then high then its low", R"("\ud83d\ud83d\ude00")", one + emoji},
      {"low then high", R"("\ude00\ud83d")", two},
      {"valid pair stays", R"("\ud83d\ude00")", emoji},
      {"escaped backslash before u is no escape", R"("\\ud800")", "\\ud800"},
      {"escaped backslash then a lone high", R"("\\\ud800")", "\\" + one},
      {"U+FFFD written out stays", R"("\ufffd")", one},
      {"bad hex digits are still refused", R"("\ud8zz")", std::nullopt},
      {"cut escape is still refused", R"("\ud8")", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string json = c.json;
    // Repair must not hide malformed escapes, so the parser still has to reject them. The continue
    // also protects the code below, which dereferences c.text.
    if (!c.text) {
      EXPECT_THROW(parseJson(json), boost::system::system_error) << c.what;
      continue;
    }
    boost::json::value v;
    ASSERT_NO_THROW(v = parseJson(json)) << c.what;
    EXPECT_EQ(std::string_view(v.as_string()), *c.text) << c.what;
    // As a key too, and inside an envelope.
    const auto obj = parseJson("{" + json + ":1}").as_object();
    EXPECT_EQ(std::string_view(obj.begin()->key()), *c.text) << c.what;
    EXPECT_EQ(parseEnvelope(R"({"type":)" + json + "}").type, *c.text) << c.what;

    std::string whole = json;
    ASSERT_EQ(repairLoneSurrogates(whole.data(), whole.size(), true), whole.size());
    // Both ends are included: a cut at 0 makes the first piece empty, and a cut at the full size
    // makes the second one empty.
    for (std::size_t cut = 0; cut <= json.size(); ++cut) {
      // The first `cut` bytes arrive, then the rest behind whatever was left unsettled.
      std::string first = json.substr(0, cut);
      const std::size_t settled = repairLoneSurrogates(first.data(), first.size(), false);
      EXPECT_LE(first.size() - settled, 11u) << c.what;
      // The unsettled tail is put in front of the new bytes, so an escape split by the cut is seen
      // whole on the second call.
      std::string rest = first.substr(settled) + json.substr(cut);
      repairLoneSurrogates(rest.data(), rest.size(), true);
      EXPECT_EQ(first.substr(0, settled) + rest, whole) << c.what << " cut at " << cut;
    }
  }
}

TEST(Envelope, ParsesOnlyObjectsAndNull) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Only type and requestId are checked for being strings. The last row has an ok and an error of
  // the wrong kind and still parses, so those members of an incoming message do not affect
  // validity.
  const Case cases[] = {
      {R"({"type":"request","requestId":"1","operation":"ping"})", true},
      {"null", true},
      {"not json", false},
      {"[]", false},
      {"42", false},
      {R"({"type":5})", false},
      {R"({"requestId":{}})", false},
      {R"({"type":"request","ok":"ignored","error":7})", true},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(parseEnvelope(c.text)) << c.text;
    } else {
      EXPECT_THROW(parseEnvelope(c.text), CodedError) << c.text;
    }
  }
}

// An absent payload is empty, but an explicit null is a value whose text is "null". Merging the
// two would lose what the sender wrote.
TEST(Envelope, PayloadAbsentNullAndPresentAreDistinct) {
  EXPECT_TRUE(parseEnvelope(R"({"type":"request"})").payload.empty());
  const auto withNull = parseEnvelope(R"({"type":"request","payload":null})");
  ASSERT_FALSE(withNull.payload.empty());
  EXPECT_EQ(withNull.payload.text(), "null");
}

TEST(Envelope, ResponsesHaveTheirShape) {
  EXPECT_EQ(encode(success("7", Inner{"x"})),
            R"({"type":"response","requestId":"7","ok":true,"payload":{"label":"x"}})");
  // A record without fields still encodes as {}, so the payload key stays in the response.
  struct Empty {
    static constexpr auto fields() { return std::tuple{}; }
  };
  EXPECT_EQ(encode(success("8", Empty{})), R"({"type":"response","requestId":"8","ok":true,"payload":{}})");
  // An ordinary exception carries no code, so it gets internal_error, its own message and
  // retryable false.
  EXPECT_EQ(encode(fromError("9", std::runtime_error("boom"))),
            R"({"type":"response","requestId":"9","ok":false,"error":{"code":"internal_error","message":"boom","retryable":false}})");
  // The details are given as z then a to show that they come out sorted, and the empty request id
  // shows that requestId is then left out.
  const CodedError coded("stale_file", "Changed.", true, {{"z", 1}, {"a", "<b>"}});
  EXPECT_EQ(encode(fromError("", coded)),
            R"({"type":"response","ok":false,"error":{"code":"stale_file","message":"Changed.","retryable":true,"details":{"a":"\u003cb\u003e","z":1}}})");
}

TEST(Envelope, WrappedCodedErrorKeepsItsCode) {
  try {
    try {
      throw CodedError("not_found", "Gone.", false, {{"path", "a"}});
    } catch (...) {
      // throw_with_nested captures the exception being handled, so it has to run inside this catch
      // block for the CodedError to travel within the runtime_error.
      std::throw_with_nested(std::runtime_error("while saving"));
    }
  } catch (...) {
    // The current exception is the outer "while saving" one. fromError has to look inside it, and
    // the inner code, message and details win over the outer text.
    const Envelope env = fromError("1", std::current_exception());
    ASSERT_TRUE(env.error.has_value());
    EXPECT_EQ(env.error->code, "not_found");
    EXPECT_EQ(env.error->message, "Gone.");
    EXPECT_EQ(env.error->details.at("path").as_string(), "a");
  }
}

}  // namespace
}  // namespace wendloft::protocol
