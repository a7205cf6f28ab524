#pragma once

// The upload routes' fixture: storage and avatar folders, multipart bodies
// written byte for byte, and curl posting them.

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "qm-server/tests/http/api_test_support.hpp"

namespace qm::http::testing {

struct Part {
  std::string name = "file";
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
};

inline const std::string kBoundary = "qmBoundary7MA4YWxk";

// A multipart/form-data body; `closed` false leaves out the closing delimiter.
inline std::string multipart_body(const std::vector<Part>& parts, bool closed = true) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  if (closed) body += "--" + kBoundary + "--\r\n";
  return body;
}

// UUIDs replaced by "U", so that replies can be compared whole.
inline std::string without_uuids(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "U");
}

class UploadTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::filesystem::create_directories(http->storage_dir);
    std::filesystem::create_directories(http->avatars_dir);
  }

  std::string body_file(const std::string& body) {
    const std::string path = dir.file("body-" + std::to_string(bodies_++));
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  // POSTs (or sends `method` with) the body as multipart/form-data.
  Reply post(const std::string& target, const std::string& body, const std::string& auth,
             const std::string& protocol = kHttp1) {
    std::string flags = "-X POST -H 'Content-Type: multipart/form-data; boundary=" + kBoundary + "'";
    if (!auth.empty()) flags += " -H '" + auth + "'";
    return fetch(protocol + " " + flags + " --data-binary @" + body_file(body), target);
  }

  std::string bearer(std::int64_t user) { return "Authorization: Bearer " + token_for(user); }

  // Names of the files in a folder, sorted.
  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int bodies_ = 0;
};

}  // namespace qm::http::testing
