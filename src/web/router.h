// Route table: exact, case-sensitive paths with ":name" parameters, plus prefix routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/request_context.h"

namespace kvitra::web {

class Router {
 public:
  // `pattern` segments beginning with ":" match one path segment and bind it by name.
  void Add(std::string method, std::string pattern, Handler handler);
  // Every path that begins with `prefix` (no segment boundary: "/web" also takes "/webx").
  void AddPrefix(std::string method, std::string prefix, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: `status` says why (404 or 405)
    int status = 404;
    std::string pattern;
    Fields params;
  };
  // `path` is the request path still percent-encoded; parameters are decoded.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    bool prefix = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace kvitra::web
