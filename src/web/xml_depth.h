// The nesting depth of an XML body, measured before the XML parser sees it: that parser (and the
// tree built from its result) recurses once per level, so a deeply nested body would exhaust the
// stack.
#pragma once

#include <optional>
#include <string_view>

namespace kvitra::web {

// The deepest element nesting an XML body may have; the same bound as for JSON bodies.
inline constexpr int kMaxXmlDepth = 1024;

// The line (from 1) on which the element nesting of `xml` first goes beyond `max_depth`, or
// nullopt when it never does. The markup is read the way the parser reads it (tag and attribute
// names, quoted attribute values, comments, CDATA, processing instructions, DOCTYPE and other
// <! declarations), so the count matches the levels the parser would enter; where the parser
// would stop at malformed markup, the scan stops as well.
std::optional<int> LineBeyondXmlDepth(std::string_view xml, int max_depth = kMaxXmlDepth);

}  // namespace kvitra::web
