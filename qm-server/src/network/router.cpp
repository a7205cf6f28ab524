#include "network/router.hpp"

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "base/utf8.hpp"
#include "base/ascii.hpp"

namespace qm::net {

namespace {

enum class SegmentKind { Literal, Param, Rest };

struct Segment {
  SegmentKind kind;
  std::string text;  // literal text or parameter name
};

// Pieces of a path and raw parameter values, held in place for the usual
// short paths: routing a request allocates nothing of its own.
using PathParts = boost::container::small_vector<std::string_view, 12>;
// A parameter's name (the pattern's own text) and its still encoded value.
using RawParams = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;

PathParts split_path(std::string_view path) {
  PathParts parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  std::vector<Segment> segments;
  for (std::string_view part : split_path(pattern)) {
    if (!part.empty() && part.front() == ':')
      segments.push_back({SegmentKind::Param, std::string(part.substr(1))});
    else if (!part.empty() && part.front() == '*')
      segments.push_back({SegmentKind::Rest, std::string(part.substr(1))});
    else
      segments.push_back({SegmentKind::Literal, std::string(part)});
  }
  return segments;
}


}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Router::Entry {
  struct Endpoint {
    std::string method;
    Handler handler;
    std::optional<std::uint64_t> body_limit;
    std::vector<Layer> layers;  // those wrapped around `handler`, innermost first
  };

  std::string pattern;
  std::vector<Segment> segments;
  std::vector<Endpoint> endpoints;
  std::vector<Layer> not_allowed_layers;  // innermost first

  const Endpoint* find(std::string_view method) const {
    for (const auto& e : endpoints)
      if (e.method == method) return &e;
    return nullptr;
  }

  std::string allow() const {
    std::vector<std::string> methods;
    for (const auto& e : endpoints) {
      auto add = [&](const std::string& m) {
        if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
      };
      add(e.method);
      if (e.method == "GET") add("HEAD");
    }
    std::string out;
    for (const auto& m : methods) {
      if (!out.empty()) out += ",";
      out += m;
    }
    return out;
  }

  // Matches a split path; fills raw (still encoded) parameter values.
  bool match(const PathParts& parts, std::string_view path, RawParams& raw) const {
    raw.clear();
    std::size_t n = segments.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Segment& seg = segments[i];
      if (seg.kind == SegmentKind::Rest) {
        if (i >= parts.size()) return false;
        // The rest of the path from this segment on, slashes included.
        std::size_t offset = static_cast<std::size_t>(parts[i].data() - path.data());
        std::string_view rest = path.substr(offset);
        if (rest.empty()) return false;
        raw.emplace_back(seg.text, rest);
        return true;
      }
      if (i >= parts.size()) return false;
      if (seg.kind == SegmentKind::Literal) {
        if (parts[i] != seg.text) return false;
      } else {
        if (parts[i].empty()) return false;
        raw.emplace_back(seg.text, parts[i]);
      }
    }
    return parts.size() == n;
  }

  // Literal segments win over parameters, parameters over the rest.
  bool more_specific_than(const Entry& other) const {
    std::size_t n = std::min(segments.size(), other.segments.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (segments[i].kind != other.segments[i].kind)
        return segments[i].kind < other.segments[i].kind;
    }
    return segments.size() > other.segments.size();
  }
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  Entry* entry = nullptr;
  for (auto& e : entries_)
    if (e->pattern == pattern) entry = e.get();
  if (entry == nullptr) {
    entries_.push_back(std::make_unique<Entry>());
    entry = entries_.back().get();
    entry->pattern = std::string(pattern);
    entry->segments = parse_pattern(pattern);
  }
  std::erase_if(entry->endpoints, [&](const auto& e) { return e.method == method; });
  entry->endpoints.push_back({std::string(method), std::move(handler), std::nullopt, {}});
  return *this;
}

Router& Router::body_limit(std::uint64_t limit) {
  for (auto& e : entries_)
    for (auto& ep : e->endpoints)
      if (!ep.body_limit) ep.body_limit = limit;
  return *this;
}

Router& Router::layer(Layer layer) {
  for (auto& e : entries_) {
    for (auto& ep : e->endpoints) {
      ep.handler = [layer, inner = std::move(ep.handler)](Request& r) -> Task<Response> {
        return layer(r, inner);
      };
      ep.layers.push_back(layer);
    }
    e->not_allowed_layers.push_back(layer);
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::merge(Router&& other) {
  for (auto& e : other.entries_) entries_.push_back(std::move(e));
  other.entries_.clear();
  if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

namespace {

// `answer` wrapped in `layers` (innermost first), as a route's own answers are.
Handler wrapped(Handler answer, const std::vector<Layer>& layers) {
  for (const Layer& l : layers)
    answer = [l, inner = std::move(answer)](Request& r) -> Task<Response> { return l(r, inner); };
  return answer;
}

Task<Response> answer_at_once(Response response) { co_return response; }

// A handler made for one request runs in a task that owns it: its layers
// refer to it until the answer is ready.
Task<Response> run_owned(Handler handler, Request& request) {
  Task<Response> task = handler(request);
  co_return co_await std::move(task);
}

}  // namespace

// Not a coroutine: the route's own task is handed back, without a frame of
// this function's around it (one heap allocation of some 1.4 KB less per
// request: every branch's locals would share that frame).
Task<Response> Router::handle(Request& request) const {
  auto parts = split_path(request.path);
  RawParams raw, best_raw;
  const Entry* best = nullptr;
  if (!request.path.empty() && request.path.front() == '/') {
    for (const auto& e : entries_) {
      if (!e->match(parts, request.path, raw)) continue;
      if (best == nullptr || e->more_specific_than(*best)) {
        best = e.get();
        best_raw = raw;
      }
    }
  }
  if (best == nullptr) {
    if (fallback_) return fallback_(request);
    return answer_at_once(Response::empty(404));
  }

  const Entry::Endpoint* endpoint = best->find(request.method);
  if (endpoint == nullptr && request.method == "HEAD") endpoint = best->find("GET");
  if (endpoint == nullptr) {
    Handler answer = wrapped(
        [allow = best->allow()](Request&) -> Task<Response> {
          Response r = Response::empty(405);
          r.headers.add("allow", allow);
          co_return r;
        },
        best->not_allowed_layers);
    return run_owned(std::move(answer), request);
  }

  for (const auto& [name, value] : best_raw) {
    std::string decoded = percent_decode(value);
    if (!is_valid_utf8(decoded)) {
      Handler refusal = wrapped(
          [text = "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"](Request&) -> Task<Response> {
            co_return Response::text(400, text);
          },
          endpoint->layers);
      return run_owned(std::move(refusal), request);
    }
    request.params.add(std::string(name), std::move(decoded));
  }
  request.body_limit = endpoint->body_limit.value_or(kDefaultBodyLimit);
  return endpoint->handler(request);
}

}  // namespace qm::net
