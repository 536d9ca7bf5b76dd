#include "web/router.h"

#include <optional>
#include <utility>

namespace kvitra::web {

namespace {

// "/rest/info" gives "rest" and "info"; "/" gives one empty segment. "/a/" gives "a" and an empty
// one, so a trailing slash makes a different path.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Rank of a match: more literal segments win over parameters, any full match over a prefix.
// nullopt when the route does not match.
std::optional<int> MatchRoute(const std::vector<std::string>& pattern, bool prefix,
                              std::string_view path, const std::vector<std::string>& segments,
                              Fields& params) {
  // A prefix route stores its whole prefix as its only segment and compares it with the raw path.
  // Rank 0 is below the 1 that a full match has at least.
  if (prefix) {
    if (!path.starts_with(pattern.front())) return std::nullopt;
    return 0;
  }
  if (pattern.size() != segments.size()) return std::nullopt;
  int literal = 0;
  Fields bound;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& want = pattern[i];
    if (want.size() > 1 && want.front() == ':') {
      if (segments[i].empty()) return std::nullopt;
      auto value = PercentDecode(segments[i]);
      // A malformed escape counts as no match, so it ends in 404 unless another route fits the
      // path.
      if (!value) return std::nullopt;
      bound.emplace_back(want.substr(1), std::move(*value));
    } else if (want == segments[i]) {
      ++literal;
    } else {
      return std::nullopt;
    }
  }
  params = std::move(bound);
  // "/rest/receipt/error" ranks 1 + 3 = 4 on its literal route but 1 + 2 = 3 on
  // "/rest/receipt/:id".
  return 1 + literal;
}

}  // namespace

void Router::Add(std::string method, std::string pattern, Handler handler) {
  Route route{std::move(method), pattern, SplitPath(pattern), false, std::move(handler)};
  routes_.push_back(std::move(route));
}

void Router::AddPrefix(std::string method, std::string prefix, Handler handler) {
  Route route{std::move(method), prefix + "*", {prefix}, true, std::move(handler)};
  routes_.push_back(std::move(route));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  const auto segments = SplitPath(path);
  Match best;
  int best_rank = -1;
  bool path_known = false;
  for (const Route& route : routes_) {
    Fields params;
    const auto rank = MatchRoute(route.segments, route.prefix, path, segments, params);
    if (!rank) continue;
    path_known = true;
    if (route.method != method || *rank <= best_rank) continue;
    best_rank = *rank;
    best.handler = &route.handler;
    best.pattern = route.pattern;
    best.params = std::move(params);
  }
  if (!best.handler) best.status = path_known ? 405 : 404;
  return best;
}

}  // namespace kvitra::web
