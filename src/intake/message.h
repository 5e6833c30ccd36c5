// message.h - one mail message in flight: its file, envelope, header facts,
// list flags, scan results and the text of its latest verdict line.
//
// The intake thread makes one record per message file it takes from the mail
// server (Message::Create runs the whole intake decision); the record then
// travels through Vars::VirusQueue and Vars::SpamQueue as a shared_ptr until
// the message's fate is settled. Whoever holds the record reads and writes its
// fields directly; one thread works on a record at a time (the thread that
// took it from a queue), so the record itself has no lock.
//
// The message file keeps its name through every move: FileName and the name
// in MessageFile stay equal. Recipients holds the envelope recipients at
// elements 1 to count; element 0 exists once the envelope is read and is empty.
// Every record that reaches a queue has at least one recipient (a file without
// one is set aside as corrupted at intake).
//
// Destroying a record logs "Message object <FileName> released." at level 3.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

class Message {
 public:
  /// An empty record: every text empty, every flag false, every number 0, no
  /// files and no recipients (not even element 0). For records built by hand
  /// (tests, scanners' tests); it has no side effects.
  Message() = default;
  ~Message();

  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  /// Takes in a message file lying in "Temp" and makes the intake decision
  /// (an item of "Received Mail" that is not a regular file is handed here
  /// where it lies, and goes to "Corrupted"):
  /// counts it as received, reads its envelope, sets a corrupted file aside in
  /// "Corrupted", checks the training addresses, passes authenticated senders,
  /// authorized relays and oversized messages straight back to "Incoming Mail"
  /// (as the preferences say), and otherwise routes it with
  /// MessageModule::QueueMessage. Returns the record; when no queue took it,
  /// the caller's reference is the last one.
  static std::shared_ptr<Message> Create(const std::filesystem::path& messageFile);

  /// Whether the preferences let this sender pass unscanned: (`Skip_SMTPAuth`
  /// and AuthorizedSender) or (`Skip_Relays` and AuthorizedRelay).
  bool IsAuthRelay() const;
  /// Whether MessageSize is over a non-zero `MaxScanSize`; when it is, reads
  /// the header block and writes the level-1 "SKIPPED: Message size limit ..."
  /// line.
  bool IsTooLarge();

  /// Element 1 of Recipients, or "" when the record has no recipient.
  const std::string& FirstRecipient() const;

  // The fields, in their declared order.

  /// Envelope sender ('STR ' after its length byte, trimmed).
  std::string Sender;
  /// Envelope recipients at 1..count; element 0 empty, never a recipient.
  std::vector<std::string> Recipients;
  /// First parenthesised IPv4 address of the header block, or "<Unknown IP>";
  /// empty until the header block is read.
  std::string SenderIP;
  /// Rest of the line after the first "Subject: " of the header block, or
  /// "<No Subject>".
  std::string Subject;
  /// When the record was made by Create; nothing before.
  std::optional<platform::LocalDateTime> ReceivedTime;
  /// The message file as the mail server wrote it (in "Temp" while in flight).
  std::filesystem::path MessageFile;
  /// "Queued" once routed, "Scanning" once a virus worker starts on it.
  std::string Status;
  /// Header block: the lines up to the first blank one, each ended by CR LF.
  std::string Headers;
  /// The mail server authenticated the sender (first 'RELY' byte not 0).
  bool AuthorizedSender = false;
  /// The sender is an authorized relay (second 'RELY' byte not 0).
  bool AuthorizedRelay = false;
  /// The file had no usable envelope and was set aside in "Corrupted".
  bool IsCorrupted = false;
  /// Score the spam scanner gave (0 when none).
  double SpamScore = 0.0;
  /// Length of the data fork in bytes (64-bit, so no size slips under
  /// `MaxScanSize`); 0 for an item that is not a regular file.
  int64_t MessageSize = 0;
  /// Virus verdict: "OK", "TIMEDOUT", "ERROR" or the name of the virus.
  std::string VirusResult;
  /// Latest error or verdict line about the message; also the body of the
  /// administrator mail about it.
  std::string LogEntry;
  /// Score required for spam as the spam scanner reported it; 0 = no usable
  /// answer.
  double SpamThreshold = 0.0;
  /// Skip spam scanning (a whitelist entry SPAM or ALL matched).
  bool ExemptSpam = false;
  /// Skip virus scanning (a whitelist entry VIRUS or ALL matched).
  bool ExemptVirus = false;
  /// The first recipient matched a SpamTraps entry.
  bool IsSpamTrap = false;
  /// Report text for the spam-trap report mail (nothing writes it).
  std::string SpamReport;
  /// The rewritten copy of the message that the spam scanner produced.
  std::filesystem::path MessageTempFile;
  /// Requeues after a virus-scan time-out or an unusable spam answer (shared).
  int32_t ScanAttempts = 0;
  /// The first recipient is a training address with action SPAM.
  bool TrainedSpam = false;
  /// The first recipient is a training address with action HAM.
  bool TrainedHam = false;
  /// Header block of the spam scanner's output, lines ended by CR LF.
  std::string SpamHeaders;
  /// Declared with the record; unused.
  std::string SourceNew;
  /// The spam scanner's output says it already learned the message as spam.
  bool AutoLearned = false;
  /// The name the sending host gave, taken from the header block.
  std::string HELOname;
  /// Name of the message file, set when its envelope is read.
  std::string FileName;
};
