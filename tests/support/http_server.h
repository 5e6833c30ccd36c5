// http_server.h - a loopback HTTP or HTTPS server for tests
// (tests/support/http_server.py), with answers scripted per path, a log of the
// requests it got, and a test certificate for the HTTPS one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "wait.h"

namespace testsupport {

/// One scripted answer. Modes: "answer", "hang" (never answers), "close"
/// (closes without an answer), "trickle" (headers, then nothing), "drip"
/// (headers, then the body one byte every 3 seconds; DrippedBytes() counts
/// them).
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string mode = "answer";
  size_t repeat = 1;  ///< the body is sent this many times
};

/// One request the server got: its path and its header lines ("Name: value").
struct HttpRequestSeen {
  std::string path;
  std::vector<std::string> headers;
};

/// Makes a self-signed certificate for 127.0.0.1 in `folder`; returns the
/// certificate's and the key's paths.
inline std::pair<std::filesystem::path, std::filesystem::path> MakeTestCertificate(
    const std::filesystem::path& folder) {
  const auto cert = folder / "cert.pem";
  const auto key = folder / "key.pem";
  const platform::ProcessResult made = platform::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(),
       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  EXPECT_EQ(made.exitStatus, 0) << made.output;
  return {cert, key};
}

class HttpServer {
 public:
  /// Starts the server with its files in `folder`; with a certificate and key
  /// it speaks HTTPS.
  explicit HttpServer(const std::filesystem::path& folder, const std::filesystem::path& cert = {},
                      const std::filesystem::path& key = {})
      : routes_(folder / "routes.json"), log_(folder / "requests.log") {
    std::filesystem::create_directories(folder);
    WriteRoutes();
    std::vector<std::string> argv = {"python3", std::string(QV_SOURCE_DIR) + "/tests/support/http_server.py",
                                     routes_.string(), log_.string()};
    if (!cert.empty()) argv.insert(argv.end(), {cert.string(), key.string()});
    EXPECT_TRUE(process_.Start(argv)) << "python3 could not be run";
    WaitFor([&] {
      const std::string output = process_.Output();
      if (size_t at = output.find("PORT "); at != std::string::npos && output.find('\n', at) != std::string::npos) {
        port_ = platform::ValInt(output.substr(at + 5));
      }
      return port_ != 0 || !process_.IsRunning();
    });
    EXPECT_NE(port_, 0) << process_.Output();
  }
  ~HttpServer() { process_.Close(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  /// "http://127.0.0.1:<port>" (or https).
  std::string Base(bool https = false) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  /// Scripts the answer for a path (with its query).
  void Route(const std::string& path, HttpAnswer answer) {
    answers_[path] = std::move(answer);
    WriteRoutes();
  }
  /// Every request so far, in order.
  std::vector<HttpRequestSeen> Requests() const {
    std::vector<HttpRequestSeen> requests;
    for (const std::string& line : platform::Split(platform::ReadWholeFile(log_).value_or(""), "\n")) {
      if (line.empty()) continue;
      std::vector<std::string> fields = platform::Split(line, "\t");
      HttpRequestSeen request{fields[0], {fields.begin() + 1, fields.end()}};
      requests.push_back(std::move(request));
    }
    return requests;
  }
  /// How many body bytes the "drip" answers have sent so far.
  size_t DrippedBytes() const {
    const std::string text = platform::ReadWholeFile(log_.string() + ".dripped").value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  /// Stops the server (its open connections end with it).
  void Stop() { process_.Close(); }

 private:
  static std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  void WriteRoutes() {
    std::string json = "{";
    for (const auto& [path, answer] : answers_) {
      if (json.size() > 1) json += ",";
      json += Json(path) + ": {\"status\": " + std::to_string(answer.status) + ", \"body\": " + Json(answer.body) +
              ", \"mode\": " + Json(answer.mode) + ", \"repeat\": " + std::to_string(answer.repeat) + "}";
    }
    json += "}";
    ASSERT_TRUE(platform::WriteFileAtomic(routes_, json, 0644));
  }

  std::filesystem::path routes_;
  std::filesystem::path log_;
  std::map<std::string, HttpAnswer> answers_;
  platform::AsyncProcess process_;
  int port_ = 0;
};

}  // namespace testsupport
