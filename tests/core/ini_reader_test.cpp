// The INI reader on its own: line rules, comments, trimming, malformed lines.
#include "core/ini_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvitra {
namespace {

// "section/key=value" per entry, for compact expectations.
std::vector<std::string> Flat(std::string_view text) {
  auto entries = ParseIni(text);
  // A failed parse becomes a single entry holding the message, so a mismatch in the table shows
  // why it failed.
  if (!entries) return {"error: " + entries.error().message};
  std::vector<std::string> out;
  // Keys before any section have an empty section name, so their entries start with the slash.
  for (const IniEntry& e : *entries) out.push_back(e.section + "/" + e.key + "=" + e.value);
  return out;
}

TEST(IniReaderTest, ReadsLines) {
  // A semicolon starts a comment at the start of a line or after a space or tab, so "a;b" stays
  // whole; a hash does so only at the start, so "h = #1" keeps its value. Only the first equals
  // sign splits: "k = a=b = c" gives the value "a=b = c". Repeated keys are all returned, which
  // leaves the choice between them to the caller.
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"keys before a section", "a=1\n[s]\nb = 2\n", {"/a=1", "s/b=2"}},
      {"white space trimmed", " \t[ s ] \n\t key \t=  v  w \t\r\n", {"s/key=v  w"}},
      {"indented lines are not continuations",
       "[http]\n  host = 127.0.0.1\n  port = 20064\n",
       {"http/host=127.0.0.1", "http/port=20064"}},
      {"comment lines", "; one\n# two\n  ; three\n[s]\n#k=v\nk=v\n", {"s/k=v"}},
      {"inline comment after a space or tab",
       "[s] ; c\nk = v ; c\nt = v\t;c\nu = ;c\n",
       {"s/k=v", "s/t=v", "s/u="}},
      {"semicolon or hash inside a value",
       "k=a;b\nh = #1\nurl = http://x/?a=1;b=2\n",
       {"/k=a;b", "/h=#1", "/url=http://x/?a=1;b=2"}},
      {"first equals sign splits", "k = a=b = c\n", {"/k=a=b = c"}},
      {"empty value and empty key", "k =\n= v\n", {"/k=", "/=v"}},
      {"names keep their case",
       "[General]\nveskoUrl=x\n[general]\nVeskoUrl=y\n",
       {"General/veskoUrl=x", "general/VeskoUrl=y"}},
      {"text after the bracket ignored", "[s]x\nk=v\n", {"s/k=v"}},
      {"CRLF, no final line end, byte order mark",
       "\xEF\xBB\xBF[s]\r\nk=v\r\nl=w",
       {"s/k=v", "s/l=w"}},
      {"repeated keys all reported in order", "k=1\nk=2\n", {"/k=1", "/k=2"}},
      {"blank and empty text", "\n \n\t\n", {}},
      {"no line length limit",
       "[s]\nk=" + std::string(100'000, 'x') + "\n",
       {"s/k=" + std::string(100'000, 'x')}},
  };
  for (const Case& c : cases) EXPECT_EQ(Flat(c.text), c.want) << c.name;
}

TEST(IniReaderTest, MalformedLineNamesItsNumber) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[s]\nno equals sign\n", "malformed line 2"},
      {"\n\n[unclosed\n", "malformed line 3"},
      {"k ; = v\n", "malformed line 1"},  // the comment takes the equals sign with it
      {"k=v\r\n\r\n  :x\n", "malformed line 3"},
  };
  for (const Case& c : cases) {
    auto entries = ParseIni(c.text);
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error().message, c.want) << c.text;
  }
}

}  // namespace
}  // namespace kvitra
