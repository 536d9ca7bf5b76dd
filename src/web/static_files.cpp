#include "web/static_files.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace kvitra::web {

namespace {

namespace fs = std::filesystem;

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Extensions are written in lower case without the dot, because ContentTypeFor lowers the file's
// extension before an exact comparison. An entry with capitals would never match.
constexpr std::array kExtensionTypes{
    ExtensionType{"html", "text/html; charset=utf-8"},
    ExtensionType{"htm", "text/html; charset=utf-8"},
    ExtensionType{"css", "text/css; charset=utf-8"},
    ExtensionType{"js", "text/javascript; charset=utf-8"},
    ExtensionType{"mjs", "text/javascript; charset=utf-8"},
    ExtensionType{"json", "application/json"},
    ExtensionType{"map", "application/json"},
    ExtensionType{"xml", "text/xml; charset=utf-8"},
    ExtensionType{"txt", "text/plain; charset=utf-8"},
    ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"png", "image/png"},
    ExtensionType{"jpg", "image/jpeg"},
    ExtensionType{"jpeg", "image/jpeg"},
    ExtensionType{"gif", "image/gif"},
    ExtensionType{"webp", "image/webp"},
    ExtensionType{"avif", "image/avif"},
    ExtensionType{"ico", "image/x-icon"},
    ExtensionType{"wasm", "application/wasm"},
    ExtensionType{"woff", "font/woff"},
    ExtensionType{"woff2", "font/woff2"},
    ExtensionType{"ttf", "font/ttf"},
    ExtensionType{"otf", "font/otf"},
    ExtensionType{"pdf", "application/pdf"},
    ExtensionType{"zip", "application/zip"},
};

// A reduced form of the WHATWG sniffing rules: the signatures a web folder is likely to hold.
std::string_view Sniff(std::string_view head) {
  std::string_view trimmed = head;
  while (!trimmed.empty() &&
         (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' ||
          trimmed.front() == '\r' || trimmed.front() == '\f')) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> k_html_tags{"<!DOCTYPE HTML",
                                                                "<HTML",
                                                                "<HEAD",
                                                                "<SCRIPT",
                                                                "<IFRAME",
                                                                "<H1",
                                                                "<DIV",
                                                                "<FONT",
                                                                "<TABLE",
                                                                "<A",
                                                                "<STYLE",
                                                                "<TITLE",
                                                                "<B",
                                                                "<BODY",
                                                                "<BR",
                                                                "<P",
                                                                "<!--"};
  for (std::string_view tag : k_html_tags) {
    if (AsciiStartsWithIgnoreCase(trimmed, tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view bytes;
    std::string_view type;
  };
  static constexpr std::array k_signatures{
      Signature{"%PDF-", "application/pdf"},
      Signature{"\x89PNG\r\n\x1a\n", "image/png"},
      Signature{"GIF87a", "image/gif"},
      Signature{"GIF89a", "image/gif"},
      Signature{"\xFF\xD8\xFF", "image/jpeg"},
      Signature{std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      Signature{"BM", "image/bmp"},
      Signature{"wOFF", "font/woff"},
      Signature{"wOF2", "font/woff2"},
      Signature{std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
      Signature{"PK\x03\x04", "application/zip"},
      Signature{"\x1F\x8B\x08", "application/x-gzip"},
      Signature{"\xFE\xFF", "text/plain; charset=utf-16be"},
      Signature{"\xFF\xFE", "text/plain; charset=utf-16le"},
      Signature{"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
  };
  for (const auto& s : k_signatures) {
    if (head.starts_with(s.bytes)) return s.type;
  }
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::string> ReadFile(const fs::path& path) {
  // Binary mode keeps line ends and byte counts as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

HandlerResult NotFound() { return std::unexpected(HttpError(404)); }

}  // namespace

std::optional<std::string> CleanRelativePath(std::string_view name) {
  // The parts are views into the caller's text and are joined into a new string before returning.
  // For "a/./b/../c" the list goes a; a, b; a; a, c. An empty result, as from "" or "a/..", means
  // the folder itself and is not a failure.
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    // A backslash separates directories on Windows and would slip past the split on "/", and a
    // zero byte would cut the name short in system calls.
    if (part.find('\\') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (part == "..") {
      // Nothing left to remove means a climb above the top, so "a/../../b" fails at its second
      // "..".
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  std::string clean;
  for (std::string_view part : parts) {
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

std::string ContentTypeFor(std::string_view file_name, std::string_view head) {
  const auto slash = file_name.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (const auto dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string extension(base.substr(dot + 1));
    extension = AsciiLower(extension);
    for (const auto& entry : kExtensionTypes) {
      if (entry.extension == extension) return std::string(entry.type);
    }
  }
  return std::string(Sniff(head.substr(0, 512)));
}

Handler StaticFiles(std::string prefix, std::string folder) {
  return [prefix = std::move(prefix), folder = std::move(folder)](RequestContext& ctx) {
    std::string_view rest = ctx.Path();
    if (!rest.starts_with(prefix)) return NotFound();
    rest.remove_prefix(prefix.size());
    auto decoded = PercentDecode(rest);
    if (!decoded) return HandlerResult(std::unexpected(HttpError(500)));
    std::string_view name = *decoded;
    if (name.starts_with('/')) name.remove_prefix(1);
    const auto clean = CleanRelativePath(name);
    if (!clean) return NotFound();

    fs::path file = clean->empty() ? fs::path(folder) : fs::path(folder) / fs::path(*clean);
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) return NotFound();
    if (fs::is_directory(status)) {
      if (!ctx.Path().ends_with('/')) {
        std::string location = ctx.Path() + "/";
        if (!ctx.request().raw_query.empty()) location += "?" + ctx.request().raw_query;
        return ctx.Redirect(301, std::move(location));
      }
      file /= "index.html";
      if (!fs::is_regular_file(file, ec)) return NotFound();
    } else if (!fs::is_regular_file(status)) {
      return NotFound();
    }
    auto content = ReadFile(file);
    if (!content) return NotFound();
    const std::string type = ContentTypeFor(file.filename().string(), *content);
    return ctx.Blob(200, type, std::move(*content));
  };
}

}  // namespace kvitra::web
