#include "support/fake_peer.h"

#include <gtest/gtest.h>

#include <utility>

namespace kvitra::testing {

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (web::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::QueryParam(std::string_view name) const {
  for (auto& [key, value] : DecodeForm(query)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

web::Fields RecordedRequest::DecodeForm(std::string_view text) { return web::ParseQuery(text); }

namespace {

web::ServerOptions PeerOptions() {
  web::ServerOptions options;
  options.ioThreads = 2;
  return options;
}

}  // namespace

FakePeer::FakePeer() : server_(PeerOptions()) {}

FakePeer::~FakePeer() { Shutdown(); }

std::string FakePeer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/";
}

void FakePeer::Serve(const std::string& method, const std::string& path, FakeHandler fallback) {
  fallbacks_[path] = std::move(fallback);
  server_.Add(method, "/" + path, [this](web::RequestContext& ctx) -> web::HandlerResult {
    const web::Request& in = ctx.request();
    RecordedRequest request{in.method, in.path.substr(1), in.rawQuery, in.headers, in.body};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(
          keep_bodies_
              ? request
              : RecordedRequest{request.method, request.path, request.query, request.headers, {}});
    }
    changed_.notify_all();
    FakeAnswer answer = Answer(request);
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
    }
    if (answer.contentType.empty()) {
      auto done = ctx.NoContent(answer.status);
      ctx.response().body = std::move(answer.body);
      return done;
    }
    return ctx.Blob(answer.status, answer.contentType, std::move(answer.body));
  });
}

void FakePeer::Begin() {
  auto listening = server_.Listen("127.0.0.1:0");
  if (!listening) {
    ADD_FAILURE() << "fake peer cannot listen: " << listening.error().message;
    return;
  }
  server_.Start();
}

void FakePeer::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  server_.Stop();
}

FakeAnswer FakePeer::Answer(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    if (auto q = queued_.find(request.path); q != queued_.end() && !q->second.empty()) {
      FakeAnswer answer = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return answer;
    }
    if (auto s = standing_.find(request.path); s != standing_.end()) {
      handler = s->second;
    } else if (auto f = fallbacks_.find(request.path); f != fallbacks_.end()) {
      handler = f->second;
    }
  }
  if (!handler) return FakeAnswer::Empty(404);
  return handler(request);
}

void FakePeer::SetAnswer(const std::string& path, FakeAnswer answer) {
  SetHandler(path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakePeer::SetHandler(const std::string& path, FakeHandler handler) {
  std::lock_guard lock(mu_);
  standing_[path] = std::move(handler);
}

void FakePeer::QueueAnswer(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(answer));
}

void FakePeer::KeepBodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

void FakePeer::ResetAnswers() {
  std::lock_guard lock(mu_);
  standing_.clear();
  queued_.clear();
}

std::vector<RecordedRequest> FakePeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakePeer::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> matching;
  for (const auto& r : requests_) {
    if (r.path == path) matching.push_back(r);
  }
  return matching;
}

std::size_t FakePeer::Count(std::string_view path) const { return Requests(path).size(); }

RecordedRequest FakePeer::Last(std::string_view path) const {
  auto matching = Requests(path);
  if (matching.empty()) {
    ADD_FAILURE() << "no request to " << path;
    return {};
  }
  return matching.back();
}

void FakePeer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool FakePeer::WaitForCount(std::string_view path, std::size_t n,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : requests_) count += r.path == path ? 1 : 0;
    return count >= n || stopping_;
  }) && !stopping_;
}

}  // namespace kvitra::testing
