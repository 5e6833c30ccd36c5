// workload.cpp - the generated batch: plain text, marked spam and mail with an
// attachment, from 2 KB to 200 KB, sizes spread evenly on a log scale (most
// messages small, a few large), reproducible from the seed.
#include <cmath>

#include "bench.h"
#include "platform/files.h"
#include "platform/text.h"

namespace bench {
namespace {

const std::vector<std::string>& Words() {
  // The list is built once, on the first call, and shared by every later call.
  static const std::vector<std::string> words = {
      "the",      "meeting",  "report",   "figures",  "quarter",  "review",   "draft",    "please",   "attached",
      "schedule", "project",  "customer", "invoice",  "order",    "delivery", "team",     "thanks",   "regards",
      "update",   "budget",   "plan",     "office",   "Monday",   "Thursday", "agreed",   "proposal", "contract",
      "question", "answer",   "shipping", "account",  "payment",  "balance",  "service",  "support",  "release",
      "version",  "system",   "network",  "server",   "training", "holiday",  "request",  "approval", "minutes",
      "summary",  "details",  "follow",   "call",     "week",     "month",    "price",    "discount", "offer",
      "free",     "limited",  "today",    "catalogue", "product", "quality",  "results",  "numbers",  "sales",
      "market",   "growth",   "share",    "forecast", "travel",   "hotel",    "flight",   "booking",  "confirm",
      "and",      "to",       "of",       "for",      "with",     "on",       "in",       "we",       "you",
      "our",      "your",     "will",     "can",      "have",     "is",       "are",      "be",       "this"};
  return words;
}

/// Lines of words, CR LF ended, about `size` bytes.
std::string Text(std::mt19937& random, size_t size) {
  // Each word is equally likely to be picked.
  std::uniform_int_distribution<size_t> pick(0, Words().size() - 1);
  std::string text;
  std::string line;
  // The pending line counts towards the size. The result can still overshoot by up to one word
  // plus the final CR LF.
  while (text.size() + line.size() < size) {
    const std::string& word = Words()[pick(random)];
    // The +1 is the separating space, and it is counted even before a line's first word. Lines
    // wrap before they would pass 72 characters.
    if (line.size() + word.size() + 1 > 72) {
      // The CR LF is not part of the 72 but does count in text.size() against the target.
      text += line + "\r\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return text + line + "\r\n";
}

std::string Attachment(std::mt19937& random, size_t bytes, bool infected) {
  std::string data(bytes, '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  // Every byte is drawn from the shared generator, so the attachment's length changes every later
  // message of the batch.
  for (char& c : data) c = static_cast<char>(byte(random));
  if (infected) {
    const std::string marker = std::string(" ") + kVirusMarker + " ";
    // The marker, padded with spaces, goes at the middle. It replaces at most half the data's
    // bytes, and the string grows if the marker is longer.
    data.replace(data.size() / 2, std::min(marker.size(), data.size() / 2), marker);
  }
  return platform::Base64Encode(data);
}

}  // namespace

std::string SignatureLine() {
  std::string hex;
  static const char* const digits = "0123456789abcdef";
  // Each byte becomes two lowercase hex digits, high nibble first. For example, 0x41 gives "41".
  for (unsigned char c : std::string(kVirusMarker)) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // This is a ClamAV extended signature line: the name, target type 0 (any file), offset *
  // (anywhere), then the hex bytes.
  return std::string("Quorvane.Bench.Marker:0:*:") + hex + "\n";
}

std::string RulesText() {
  return std::string(
             "# Rules of the benchmark: SpamAssassin stays off the network, and a marker\n"
             "# subject scores a fixed 8 points.\n"
             "dns_available no\n"
             "skip_rbl_checks 1\n"
             "header   QV_BENCH_SPAM_MARKER  Subject =~ /") +
         kSpamMarker +
         "/\n"
         "describe QV_BENCH_SPAM_MARKER  Marker subject of the benchmark\n"
         "score    QV_BENCH_SPAM_MARKER  8.0\n";
}

std::vector<GeneratedMessage> GenerateMessages(const Mix& mix, const fs::path& folder) {
  // The whole batch follows from the seed. Adding, removing or reordering a draw changes every
  // message after it.
  std::mt19937 random(mix.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double low = std::log(static_cast<double>(kMinSize));
  const double high = std::log(static_cast<double>(kMaxSize));
  fs::create_directories(folder);

  std::vector<GeneratedMessage> messages;
  for (int i = 1; i <= mix.messages; ++i) {
    GeneratedMessage message;
    // One draw picks the kind. With an infected share of 0.1 and a spam share of 0.3, a draw of
    // 0.05 is infected, 0.25 is spam and 0.5 is ham.
    const double draw = unit(random);
    message.kind = draw < mix.infectedShare                   ? GeneratedMessage::Kind::Infected
                   : draw < mix.infectedShare + mix.spamShare ? GeneratedMessage::Kind::Spam
                                                              : GeneratedMessage::Kind::Ham;
    // Infected mail always has an attachment, because that is where the marker goes. Only the
    // other kinds spend a draw on this.
    message.attachment = message.kind == GeneratedMessage::Kind::Infected || unit(random) < mix.attachmentShare;
    // Sizes are uniform on a log scale. With 2000 and 200000 as bounds, half the messages fall
    // below sqrt(2000 × 200000) = 20000.
    const auto size = static_cast<size_t>(std::exp(low + (high - low) * unit(random)));
    // The modulo cycles through 37 senders and 11 recipients.
    message.sender = "sender" + std::to_string(i % 37) + "@example.org";
    message.recipient = "user" + std::to_string(i % 11) + "@local.example";

    // Only spam carries the marker that RulesText's rule matches.
    std::string subject = message.kind == GeneratedMessage::Kind::Spam
                              ? std::string("Special offer ") + kSpamMarker + " " + std::to_string(i)
                              : "Project update " + std::to_string(i);
    std::string head = "Received: from mx" + std::to_string(i % 5) + ".example.org (192.0.2." +
                       std::to_string(10 + i % 200) + ") by mail.local.example with SMTP; " +
                       "Mon, 02 Mar 2026 09:30:00 +0000\r\n"
                       "From: <" + message.sender + ">\r\n"
                       "To: <" + message.recipient + ">\r\n"
                       "Subject: " + subject + "\r\n"
                       "Date: Mon, 02 Mar 2026 09:30:00 +0000\r\n"
                       "Message-ID: <bench." + std::to_string(i) + "@example.org>\r\n"
                       "MIME-Version: 1.0\r\n";
    std::string data;
    if (!message.attachment) {
      // 64 bytes are left for the Content-Type line and the blank line. Small targets still get a
      // 64-byte body.
      const size_t bodySize = size > head.size() + 64 ? size - head.size() - 64 : 64;
      data = head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + Text(random, bodySize);
    } else {
      // The text part takes at most 1500 bytes or half the target, whichever is smaller.
      const std::string text = Text(random, std::min<size_t>(1500, size / 2));
      // The 400 bytes approximate the boundaries and part headers around the text and the
      // attachment.
      const size_t used = head.size() + text.size() + 400;
      // This is the number of base64 characters wanted, never fewer than 200.
      const size_t encoded = size > used + 200 ? size - used : 200;
      data = head + "Content-Type: multipart/mixed; boundary=\"bench-boundary\"\r\n\r\n"
                    "--bench-boundary\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + text +
             "--bench-boundary\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
             "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             Attachment(random, encoded * 3 / 4, message.kind == GeneratedMessage::Kind::Infected) +
             "--bench-boundary--\r\n";
    }
    message.file = folder / ("message-" + std::to_string(i));
    // The recorded size is the bytes actually written, not the drawn target.
    message.size = data.size();
    platform::WriteFileAtomic(message.file, data);
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace bench
