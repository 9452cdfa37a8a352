/*
 * Checks how arguments are split out of a request URI and percent-decoded, through
 * RequestCtx::QueryArg for a single name and through ParseQueryArgs for the whole list. The table
 * tests first copy each URI into GuardedText, so reading beyond the URI faults. For
 * ParseQueryArgs, the parse helper turns the offsets it reports into owned strings that compare
 * directly with the expected pairs. Tests hand the same two output buffers to successive calls, so
 * leftovers from one URI would show up in the next result.
 */
#include "http/wire/query.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/machine/request_ctx.h"

namespace {

using namespace std::string_view_literals;

// A copy of `text` that ends right before an inaccessible page, so that a read
// past its last byte crashes instead of going unnoticed.
class GuardedText {
 public:
  // The division rounds down, so adding 2 leaves room for the remainder plus the guard page. With
  // 4096-byte pages, 5000 bytes of text take 5000 / 4096 + 2 = 3 pages, the last one being the
  // guard.
  explicit GuardedText(std::string_view text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (text.size() / page_ + 2) * page_;
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + size_ - page_, page_, PROT_NONE), 0);
    // Placed so that the text's end touches the guard page. In the 5000-byte example the guard
    // begins at offset 8192 and the text at 3192. Empty text starts on the guard itself, so
    // reading even one byte faults.
    char* start = base_ + size_ - page_ - text.size();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(start, text.data(), text.size());
    view_ = std::string_view(start, text.size());
  }
  // Unmaps the guard page too, since size_ includes it. Views obtained from view() dangle from
  // here on.
  ~GuardedText() { munmap(base_, size_); }
  // The object owns its mapping, and a copy would unmap the same range a second time.
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  std::string_view view() const { return view_; }

 private:
  size_t page_ = 0, size_ = 0;
  char* base_ = nullptr;
  std::string_view view_;
};

TEST(QueryArg, EchostrLookup) {
  struct Case {
    // The loop's checks share the same source lines for every row, so the row's own line is
    // carried along to identify it in a failure.
    int line;
    std::string_view uri;
    std::string_view want;
  };
  const Case cases[] = {
      {__LINE__, "/my/callback/api?echostr=abc", "abc"},
      {__LINE__, "/my/callback/api?echostr=", ""},
      // Decoding.
      {__LINE__, "/?echostr=a%20b+c", "a b c"},
      {__LINE__, "/?echostr=%41%6a%6A", "Ajj"},
      {__LINE__, "/?echostr=%00x", "\0x"sv},
      {__LINE__, "/?echostr=%ff%80", "\xff\x80"},
      {__LINE__, "/?echostr=%2B%26%3D%23", "+&=#"},
      // Malformed escapes stay literal.
      {__LINE__, "/?echostr=100%", "100%"},
      {__LINE__, "/?echostr=%zz1", "%zz1"},
      {__LINE__, "/?echostr=%%41", "%A"},
      {__LINE__, "/?echostr=%4g1", "%4g1"},
      {__LINE__, "/?echostr=%g41", "%g41"},
      {__LINE__, "/?echostr=%\xff", "%\xff"},
      {__LINE__, "/?echostr=%\xffGH", "%\xffGH"},
      {__LINE__, "/?echostr=x%4", "x%4"},
      {__LINE__, "/?echostr=x%41", "xA"},
      // A "%" among the last two bytes keeps what follows as it stands...
      {__LINE__, "/?echostr=%+", "%+"},
      {__LINE__, "/?echostr=a+%+", "a %+"},
      // ...but elsewhere the byte after a literal "%" is decoded on its own.
      {__LINE__, "/?echostr=%+b", "% b"},
      {__LINE__, "/?echostr=%+%41", "% A"},
      {__LINE__, "/?echostr=a%++", "a%  "},
      // Names: exact, decoded, first match wins even when its value is empty.
      {__LINE__, "/my/callback/api", ""},
      {__LINE__, "/?foo=1&bar=2", ""},
      {__LINE__, "/?echostr=1&echostr=2", "1"},
      {__LINE__, "/?ECHOSTR=x", ""},
      {__LINE__, "/?Echostr=x&echostr=y", "y"},
      {__LINE__, "/?echo%73tr=x", "x"},
      {__LINE__, "/?echo+str=x", ""},
      {__LINE__, "/?echostr&echostr=x", ""},
      {__LINE__, "/?echostrx=1&xechostr=2&echostr=3", "3"},
      // Splitting.
      {__LINE__, "/?=&&echostr=x", "x"},
      {__LINE__, "/?echostr=a=b=c", "a=b=c"},
      {__LINE__, "/?echostr=a;echostr=b", "a;echostr=b"},
      {__LINE__, "/?x=1;echostr=b", ""},
      {__LINE__, "/?a=1&echostr=x&b=2", "x"},
      // "?" and "#".
      {__LINE__, "/my/callback/api#frag?echostr=x", ""},
      {__LINE__, "/?echostr=x#frag", "x"},
      {__LINE__, "/?a=1#&echostr=x", ""},
      {__LINE__, "/?echostr=x%23y", "x#y"},
      {__LINE__, "/?echostr=a?b", "a?b"},
      {__LINE__, "/p?q?echostr=x", ""},
      {__LINE__, "/p??echostr=x", ""},
      // Absolute form.
      {__LINE__, "http://host/my/callback/api?echostr=x", "x"},
      {__LINE__, "http://host/?echostr=x", "x"},
      {__LINE__, "http://host?echostr=x", ""},
      {__LINE__, "http://host", ""},
      {__LINE__, "http://h?a=1/p?echostr=x", "x"},
      {__LINE__, "//host/p?echostr=x", "x"},
      {__LINE__, "a//host?echostr=x", ""},
      // A "/" before the first "//" makes it part of the path.
      {__LINE__, "/a//host?echostr=x", "x"},
      // Nothing at all.
      {__LINE__, "", ""},
      {__LINE__, "?", ""},
      {__LINE__, "?echostr=x", "x"},
  };
  // A new context per row keeps one row's arguments away from the next. The URI is declared before
  // the context and therefore outlives it.
  for (const Case& c : cases) {
    GuardedText uri(c.uri);
    http::RequestCtx ctx;
    ctx.SetRequest("GET", uri.view(), true);
    // An absent argument and one with an empty value both have to yield "", so this comparison
    // does not tell them apart.
    EXPECT_EQ(ctx.QueryArg("echostr"), c.want) << "case at line " << c.line;
    // A second lookup reads the arguments already worked out.
    EXPECT_EQ(ctx.QueryArg("echostr"), c.want) << "case at line " << c.line;
  }
}

using Args = std::vector<std::pair<std::string, std::string>>;

// The refs hold offsets into `decoded`, not into the URI. Names and values are copied out because
// the next call with the same buffers overwrites them. The two bounds checks report a range
// running past the buffer, which substr alone would silently shorten.
Args parse(std::string_view uri, std::string& decoded, std::vector<http::QueryArgRef>& refs) {
  http::ParseQueryArgs(uri, decoded, refs);
  Args out;
  for (const http::QueryArgRef& r : refs) {
    EXPECT_LE(r.nameOffset + r.nameSize, decoded.size());
    EXPECT_LE(r.valueOffset + r.valueSize, decoded.size());
    out.emplace_back(decoded.substr(r.nameOffset, r.nameSize), decoded.substr(r.valueOffset, r.valueSize));
  }
  return out;
}

TEST(ParseQueryArgs, PiecesInOrder) {
  struct Case {
    int line;
    std::string_view uri;
    Args want;
  };
  // A piece is dropped only when name and value are both empty. The first row splits at "&" into
  // "=", "a", "=b", "c=", "" and "x=1=2"; the first and fifth vanish, leaving four pairs. Only the
  // first "=" of a piece separates, hence the value "1=2".
  const Case cases[] = {
      {__LINE__, "/?=&a&=b&c=&&x=1=2", {{"a", ""}, {"", "b"}, {"c", ""}, {"x", "1=2"}}},
      {__LINE__, "/?a+b=c+d&a+b=e", {{"a b", "c d"}, {"a b", "e"}}},
      {__LINE__, "/?%3D=%26", {{"=", "&"}}},
      {__LINE__, "/?&&&", {}},
      {__LINE__, "/?==", {{"", "="}}},
      {__LINE__, "/?a&", {{"a", ""}}},
      {__LINE__, "/?a%=1%", {{"a%", "1%"}}},
      {__LINE__, "/path", {}},
  };
  std::string decoded;
  std::vector<http::QueryArgRef> refs;
  for (const Case& c : cases) {
    GuardedText uri(c.uri);
    EXPECT_EQ(parse(uri.view(), decoded, refs), c.want) << "case at line " << c.line;
  }
}

// Plain bytes are taken eight at a time: every rule holds wherever its bytes
// fall in such a group, which padding of every length before them tries.
TEST(ParseQueryArgs, RulesAtEveryOffset) {
  struct Case {
    int line;
    std::string_view query;  // after the padding
    Args want;               // the first name follows the padding
  };
  const Case cases[] = {
      {__LINE__, "%41", {{"A", ""}}},
      {__LINE__, "%4", {{"%4", ""}}},
      {__LINE__, "%", {{"%", ""}}},
      {__LINE__, "%+", {{"%+", ""}}},
      {__LINE__, "%+b", {{"% b", ""}}},
      {__LINE__, "%+%+", {{"% %+", ""}}},
      {__LINE__, "%%41", {{"%A", ""}}},
      {__LINE__, "+", {{" ", ""}}},
      {__LINE__, "%+=v", {{"%+", "v"}}},
      {__LINE__, "%=v%", {{"%", "v%"}}},
      {__LINE__, "=%41%42", {{"", "AB"}}},
      {__LINE__, "=v%+", {{"", "v%+"}}},
      {__LINE__, "=v%+&w=%+=", {{"", "v%+"}, {"w", "% ="}}},
      {__LINE__, "=a=b+c", {{"", "a=b c"}}},
      {__LINE__, "=%zz%4g%g4", {{"", "%zz%4g%g4"}}},
      {__LINE__, "=0123456789%41bcdefgh%42", {{"", "0123456789AbcdefghB"}}},
      {__LINE__, "=0123456789abcdef&=&0123456789=ABCDEFGH", {{"", "0123456789abcdef"}, {"0123456789", "ABCDEFGH"}}},
      {__LINE__, "&&b=c&", {{"", ""}, {"b", "c"}}},
  };
  std::string decoded;
  std::vector<http::QueryArgRef> refs;
  for (const Case& c : cases) {
    // Eighteen paddings shift the query through all eight positions of a group twice over, and
    // then two more.
    for (size_t pad = 0; pad <= 17; ++pad) {
      const std::string padding(pad, 'x');
      Args want = c.want;
      // The padding runs straight into the first name: with pad 3, "%41" becomes "/?xxx%41" and
      // the expected name is "xxxA".
      want.front().first.insert(0, padding);
      // Needed for "&&b=c&" at padding 0, where the leading piece is wholly empty and yields no
      // argument. From padding 1 on, it has the name "x" and stays.
      if (want.front().first.empty() && want.front().second.empty()) want.erase(want.begin());
      // The concatenated string is a temporary that dies with this statement; GuardedText keeps
      // its own copy of the bytes.
      GuardedText uri("/?" + padding + std::string(c.query));
      EXPECT_EQ(parse(uri.view(), decoded, refs), want) << "case at line " << c.line << ", padding " << pad;
    }
  }
}

// The buffers are cleared and reused: a second request with no larger query
// needs no new memory.
TEST(ParseQueryArgs, ReusesBuffers) {
  // Both buffers start out dirty, so content that is not cleared would appear in the first result.
  std::string decoded = "left over";
  std::vector<http::QueryArgRef> refs(3);
  EXPECT_EQ(parse("/?a=1&bb=22&ccc=333", decoded, refs), (Args{{"a", "1"}, {"bb", "22"}, {"ccc", "333"}}));
  // The addresses are taken after the largest query, when the buffers have reached the size they
  // need. A reallocation for one of the smaller queries below would normally move them.
  const char* data = decoded.data();
  const http::QueryArgRef* refData = refs.data();
  EXPECT_EQ(parse("/?x=9", decoded, refs), (Args{{"x", "9"}}));
  EXPECT_EQ(parse("/?echostr=abc", decoded, refs), (Args{{"echostr", "abc"}}));
  EXPECT_EQ(decoded.data(), data);
  EXPECT_EQ(refs.data(), refData);
  // A URI without a query must still clear what the previous call left behind.
  EXPECT_EQ(parse("/no/query", decoded, refs), Args{});
  EXPECT_TRUE(decoded.empty());
}

}  // namespace
