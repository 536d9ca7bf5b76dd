#include "web/xml_depth.h"

#include <algorithm>
#include <cstddef>

namespace kvitra::web {
namespace {

// The character classes of the parser (the RapidXML inside Boost.PropertyTree).
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsNameChar(char c) { return !IsSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0'; }
bool IsAttributeNameChar(char c) { return IsNameChar(c) && c != '<' && c != '=' && c != '!'; }

// One pass over the body that follows the parser's reading of markup step by step, keeping only
// the depth. It never recurses itself.
class DepthScan {
 public:
  // The parser reads a NUL-terminated copy of the body, so a NUL byte ends its input.
  explicit DepthScan(std::string_view xml) : s_(xml.substr(0, xml.find('\0'))) {}

  std::optional<int> Run(int max_depth) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // the parser skips a UTF-8 byte order mark
    int depth = 0;
    while (true) {
      if (depth == 0) {
        SkipSpace();  // outside the root only blanks may stand between markup
      } else {
        i_ = std::min(s_.find('<', i_), s_.size());  // character data
      }
      if (At(i_) != '<') return std::nullopt;  // the end, or text the parser refuses
      const size_t open = i_++;
      if (At(i_) == '/') {
        // A closing tag ends the element whose contents are being read; outside any element the
        // parser refuses it.
        if (depth == 0 || !ClosingTag()) return std::nullopt;
        --depth;
        continue;
      }
      const Kind kind = Markup();
      if (kind == Kind::kMalformed) return std::nullopt;
      // An empty element is a level of the tree too, though the parser does not enter it.
      if (kind != Kind::kOther && depth + 1 > max_depth) {
        return 1 + int(std::count(s_.begin(), s_.begin() + open, '\n'));
      }
      if (kind == Kind::kOpenElement) ++depth;
    }
  }

 private:
  enum class Kind { kMalformed, kOther, kEmptyElement, kOpenElement };

  char At(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  void SkipSpace() {
    while (IsSpace(At(i_))) ++i_;
  }
  bool Follows(std::string_view text) const { return s_.substr(i_).starts_with(text); }
  // Moves past the next `end`; false when there is none.
  bool SkipPast(std::string_view end) {
    const size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }

  // After "</": the name, blanks and ">".
  bool ClosingTag() {
    ++i_;
    while (IsNameChar(At(i_))) ++i_;
    SkipSpace();
    if (At(i_) != '>') return false;
    ++i_;
    return true;
  }

  // After "<" that does not begin a closing tag.
  Kind Markup() {
    if (At(i_) == '?') {  // the XML declaration or a processing instruction: "<?>" is not closed
      ++i_;
      return SkipPast("?>") ? Kind::kOther : Kind::kMalformed;
    }
    if (At(i_) == '!') return Declaration() ? Kind::kOther : Kind::kMalformed;
    return Element();
  }

  // After "<": a comment, CDATA, DOCTYPE or another <! declaration.
  bool Declaration() {
    if (Follows("!--")) {
      i_ += 3;
      return SkipPast("-->");
    }
    if (Follows("![CDATA[")) {
      i_ += 8;
      return SkipPast("]]>");
    }
    if (Follows("!DOCTYPE") && IsSpace(At(i_ + 8))) {
      // Up to the first ">" outside brackets, brackets counted without regard to quotes.
      i_ += 9;
      while (At(i_) != '>') {
        if (At(i_) == '\0') return false;
        if (At(i_++) != '[') continue;
        for (int brackets = 1; brackets > 0; ++i_) {
          if (At(i_) == '\0') return false;
          if (At(i_) == '[') ++brackets;
          if (At(i_) == ']') --brackets;
        }
      }
      ++i_;
      return true;
    }
    return SkipPast(">");
  }

  // After "<": a start tag with its attributes, ending in ">" (contents follow) or "/>".
  Kind Element() {
    const size_t name = i_;
    while (IsNameChar(At(i_))) ++i_;
    if (i_ == name) return Kind::kMalformed;
    SkipSpace();
    while (IsAttributeNameChar(At(i_))) {
      while (IsAttributeNameChar(At(i_))) ++i_;
      SkipSpace();
      if (At(i_) != '=') return Kind::kMalformed;
      ++i_;
      SkipSpace();
      const char quote = At(i_);
      if (quote != '"' && quote != '\'') return Kind::kMalformed;
      ++i_;
      if (!SkipPast(std::string_view(&quote, 1))) return Kind::kMalformed;
      SkipSpace();
    }
    if (At(i_) == '>') {
      ++i_;
      return Kind::kOpenElement;
    }
    if (At(i_) == '/' && At(i_ + 1) == '>') {
      i_ += 2;
      return Kind::kEmptyElement;
    }
    return Kind::kMalformed;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<int> LineBeyondXmlDepth(std::string_view xml, int max_depth) {
  return DepthScan(xml).Run(max_depth);
}

}  // namespace kvitra::web
