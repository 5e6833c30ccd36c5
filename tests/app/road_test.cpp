// The main road of the mail, end to end, with the real clamd and spamd and the
// mail-server stand-in: a mixed batch goes through intake, the virus
// dispatcher and the spam dispatcher as in the program, and every file ends in
// exactly one place, with its envelope, its counters and its log lines. The
// same batch runs again with clamd, then spamd, killed in the middle of it:
// mail may then take another road, but none is lost or doubled.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "../support/bayes_magic.h"
#include "core/services.h"
#include "intake/list_module.h"
#include "platform/file_move.h"
#include "platform/access.h"
#include "platform/folders.h"
#include "road_fixture.h"
#include "spam/bayes_maintenance.h"
#include "spam/spamd.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

/// Where a message file ends.
enum class Place {
  Incoming,     ///< "Incoming Mail", unchanged, under its own name
  Delivered,    ///< "Incoming Mail", SpamAssassin's copy "<name>_Deliver"
  Quarantined,  ///< "Mail/Quarantined"
  LearnedSpam,  ///< learned as spam from "LearnSpam", then removed
  LearnedHam,   ///< learned as ham from "LearnHam", then removed
  Corrupted,    ///< "Mail/Corrupted"
};

const char* PlaceName(Place place) {
  switch (place) {
    case Place::Incoming: return "Incoming";
    case Place::Delivered: return "Delivered";
    case Place::Quarantined: return "Quarantined";
    case Place::LearnedSpam: return "LearnedSpam";
    case Place::LearnedHam: return "LearnedHam";
    case Place::Corrupted: return "Corrupted";
  }
  return "?";
}

/// What goes wrong in the middle of the batch.
enum class Trouble { None, ClamdKilled, SpamdKilled };

const char* const kGtubeLine = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
const char* const kVirusMarker = "QUORVANE-VIRUS-TEST-MARKER";

std::string Mail(const std::string& subject, const std::string& body, const std::string& extraHeaders = "",
                 const std::string& contentType = "text/plain; charset=us-ascii") {
  return "Received: from mx.sender.example (192.0.2.10) by mail.local.example with SMTP; "
         "Mon, 02 Mar 2026 09:30:00 +0000\r\n"
         "From: Sender <sender@sender.example>\r\n"
         "To: User <user@local.example>\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Mon, 02 Mar 2026 09:30:00 +0000\r\n"
         "Message-ID: <" + platform::Str(static_cast<int64_t>(std::hash<std::string>{}(subject))) +
         "@sender.example>\r\n"
         "MIME-Version: 1.0\r\n" + extraHeaders +
         "Content-Type: " + contentType + "\r\n"
         "\r\n" + body;
}

std::string Ham(int n) {
  return Mail("Minutes of the planning meeting " + std::to_string(n),
              "Hello,\r\n\r\nthe minutes of Monday's planning meeting are below. We agreed to move the\r\n"
              "review to Thursday and to share the draft figures beforehand.\r\n\r\nRegards,\r\nSender\r\n");
}

std::string Infected(int n) {
  return Mail("Invoice " + std::to_string(n),
              "--b1\r\nContent-Type: text/plain\r\n\r\nPlease find the invoice attached.\r\n"
              "--b1\r\nContent-Type: application/octet-stream; name=\"invoice.bin\"\r\n"
              "Content-Disposition: attachment; filename=\"invoice.bin\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n" +
                  platform::Base64Encode(std::string("payload ") + kVirusMarker + " end\n") + "--b1--\r\n",
              "", "multipart/mixed; boundary=\"b1\"");
}

std::string SpamBelowCanSpam(int n) {
  return Mail("Special offer QV-ROAD-SPAM-MARKER " + std::to_string(n),
              "Hello,\r\n\r\nthis week only, everything in our catalogue costs half.\r\n");
}

std::string Gtube(int n) {
  return Mail("Quarterly figures " + std::to_string(n), std::string("Figures:\r\n\r\n") + kGtubeLine + "\r\n");
}

std::string Oversize() {
  std::string body;
  while (body.size() < 150000) body += "A line of a long report that makes the message larger than the limit.\r\n";
  return Mail("Annual report", body);
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

/// One kind of message of the batch.
struct Kind {
  std::string name;
  int count;
  std::function<std::string(int)> data;
  std::optional<Envelope> envelope;  ///< none: a file without envelope
  Place place;                        ///< where it ends on an undisturbed road
  bool leftover = false;              ///< left in "Temp" by an earlier run, not dropped
};

const Envelope kToUser{"sender@sender.example", {"user@local.example"}};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"clean", 3, Ham, kToUser, Place::Delivered},
      {"infected", 2, Infected, Envelope{"billing@sender.example", {"user@local.example"}}, Place::Quarantined},
      {"spam below can-spam", 2, SpamBelowCanSpam,
       Envelope{"offers@spam.example", {"user@local.example", "other@local.example"}}, Place::Delivered},
      {"spam above can-spam", 2, Gtube, Envelope{"gtube@spam.example", {"user@local.example"}}, Place::LearnedSpam},
      {"whitelisted sender", 1, Gtube, Envelope{"friend@trusted.example", {"user@local.example"}}, Place::Incoming},
      {"whitelisted recipient", 1, Gtube, Envelope{"gtube@spam.example", {"postmaster@local.example"}},
       Place::Incoming},
      {"spam trap", 1, Ham, Envelope{"harvester@spam.example", {"trap@local.example", "user@local.example"}},
       Place::LearnedSpam},
      {"training spam", 1, Gtube, Envelope{"staff@local.example", {"learn-spam@local.example"}, true},
       Place::LearnedSpam},
      {"training ham", 1, Ham, Envelope{"staff@local.example", {"learn-ham@local.example"}}, Place::LearnedHam},
      {"authenticated", 1, Gtube, Envelope{"staff@local.example", {"partner@remote.example"}, true},
       Place::Incoming},
      {"relay", 1, Ham, Envelope{"office@branch.example", {"partner@remote.example"}, false, true}, Place::Incoming},
      {"oversize", 1, [](int) { return Oversize(); }, kToUser, Place::Incoming},
      {"no envelope", 1, Ham, std::nullopt, Place::Corrupted},
      {"leftover", 1, Ham, kToUser, Place::Delivered, true},
  };
  return kinds;
}

/// The places a kind may end in when `trouble` strikes at some point of the
/// batch: a clamd that is gone is started again while its scans wait, so no
/// virus gets through; a spamd that is gone gives no usable answer until a
/// worker has started it again, and an answer that never comes sends the
/// message on unscanned.
std::set<Place> AllowedPlaces(const Kind& kind, Trouble trouble) {
  std::set<Place> places = {kind.place};
  const bool spamScanned = kind.name == "clean" || kind.name == "leftover" || kind.name.starts_with("spam below") ||
                           kind.name.starts_with("spam above");
  if (trouble == Trouble::SpamdKilled && spamScanned) places.insert({Place::Delivered, Place::Incoming});
  return places;
}

/// The user `ps` shows a process running as.
std::string UserOf(pid_t pid) {
  return platform::Trim(platform::RunProcess({"ps", "-o", "user=", "-p", std::to_string(pid)}).output);
}

/// The permission bits of an item, not following a link.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

/// Checks that no folder of the data tree is open to everyone, that the
/// program's own folders are 0700 and the mail and logs it keeps 0600, and
/// that only the daemons' users may pass through its root.
void ExpectPrivateTree() {
  const fs::path root = Folders::ApplicationDocsFolder();
  const auto uidOf = [](const char* name) { return getpwnam(name) ? getpwnam(name)->pw_uid : uid_t(-1); };
  // Where the file system keeps no access lists, the daemons' folders on the
  // way are opened to everyone instead, as little as the daemons need.
  const bool lists = geteuid() != 0 || platform::UserPermissions(root, uidOf("clamav")) != -1;
  const std::set<fs::path> widened = {root, Folders::SAFolder(), Folders::RulesFolder()};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_directory() || (!lists && widened.count(it->path()))) continue;
    EXPECT_EQ(ModeOf(it->path()) & 07, 0u) << it->path() << " is open to everyone";
  }
  for (const fs::path& folder : {Folders::QVTempFolder(), Folders::WorkingFolder(), Folders::QVMailFolder(),
                                 Folders::QuarantinedFolder(), Folders::CorruptedMailFolder(), Folders::SupportFolder(),
                                 Folders::ListsFolder(), Folders::LogsFolder(), Folders::TemplatesFolder()}) {
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
  for (const fs::path& folder : {Folders::QuarantinedFolder(), Folders::CorruptedMailFolder(), Folders::LogsFolder()}) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
  }
  if (geteuid() != 0 || !lists) return;
  // Root's only access-list entries: the two daemons' users may pass through.
  EXPECT_EQ(platform::UserPermissions(root, uidOf("clamav")), static_cast<int>(platform::kSearch));
  EXPECT_EQ(platform::UserPermissions(root, uidOf(spamd::SpamAssassinUser().c_str())),
            static_cast<int>(platform::kSearch));
  EXPECT_EQ(ModeOf(root) & 0770, 0710u) << "the access list's mask lets the named users pass and no more";
}

/// One message of the batch as it was handed to the program.
struct Sent {
  const Kind* kind;
  std::string data;
};

/// Where every file of the mail folders and the data tree's mail places is:
/// file name -> places. Also notes a fork file without its data file.
struct Census {
  std::map<std::string, std::vector<std::string>> places;
  std::vector<std::string> orphanForks;

  void Take(const std::string& label, const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("._")) {
        if (!fs::exists(folder / name.substr(2))) orphanForks.push_back(label + "/" + name);
        continue;
      }
      if (label == "Incoming" && name.ends_with("_Deliver")) {
        places[name.substr(0, name.size() - 8)].push_back("Delivered");
      } else {
        places[name].push_back(label);
      }
    }
  }
};

class RoadRunTest : public RoadTest, public ::testing::WithParamInterface<Trouble> {};

TEST_P(RoadRunTest, EveryFileEndsInExactlyOnePlaceAndTheCountersAddUp) {
  const Trouble trouble = GetParam();
  WriteList(ListModule::kWhitelistIPsFile, "# none\n");
  WriteList(ListModule::kWhitelistSendersFile, "*@trusted.example\tALL\n");
  WriteList(ListModule::kWhitelistRecipientsFile, "postmaster@local.example\tSPAM\n");
  WriteList(ListModule::kSpamTrapsFile, "trap@local.example\n");
  WriteList(ListModule::kTrainingAddressesFile, "learn-spam@local.example\tSPAM\nlearn-ham@local.example\tHAM\n");

  // A message that an earlier run left in "Temp" goes back to intake at start.
  std::map<std::string, Sent> sent;  // file name -> what was handed over
  for (const Kind& kind : Kinds()) {
    if (!kind.leftover) continue;
    PlaceMessage(Folders::QVTempFolder() / "leftover-1", kind.data(1), kind.envelope);
    sent["leftover-1"] = {&kind, kind.data(1)};
  }

  const std::string failure = pipeline.Start({application});
  ASSERT_EQ(failure, "");
  ASSERT_NE(clamd::clamd_IsRunning(), 0) << platform::ReadWholeFile(clamd::DaemonOutputPath()).value_or("");
  const int32_t firstSpamd = spamd::spamd_IsRunning();
  ASSERT_NE(firstSpamd, 0) << platform::ReadWholeFile(spamd::DaemonLogPath()).value_or("");
  if (geteuid() == 0) {
    // The daemons never parse mail as root.
    EXPECT_EQ(UserOf(clamd::clamd_IsRunning()), clamd::DaemonUser() ? "clamav" : "root");
    EXPECT_EQ(UserOf(firstSpamd), spamd::SpamAssassinUser());
  }

  // The batch, kinds interleaved as mail arrives.
  const auto send = [&](const Kind& kind, int n) {
    const std::string data = kind.data(n);
    if (kind.envelope) {
      const std::string name = Drop(data, *kind.envelope);
      ASSERT_FALSE(name.empty());
      sent[name] = {&kind, data};
    } else {
      // A file without envelope, moved in whole as the server moves its files.
      const std::string name = "no-envelope-" + std::to_string(n);
      PlaceMessage(home / "sources" / name, data, std::nullopt);
      ASSERT_TRUE(MessageModule::MoveFile(home / "sources" / name, Folders::QVIncomingFolder()));
      sent[name] = {&kind, data};
    }
  };
  const int rounds = std::max_element(Kinds().begin(), Kinds().end(), [](const Kind& a, const Kind& b) {
                       return a.count < b.count;
                     })->count;
  for (int n = 1; n <= rounds; ++n) {
    for (const Kind& kind : Kinds()) {
      if (kind.leftover || n > kind.count) continue;
      ASSERT_NO_FATAL_FAILURE(send(kind, n));
    }
  }
  // The trouble strikes once a few messages have passed the scanner, with
  // more still to come.
  pid_t killed = 0;
  if (trouble == Trouble::ClamdKilled) {
    ASSERT_TRUE(WaitFor([] { return Counts::VirusScannedTotal >= 3; }, 120s));
    killed = clamd::clamd_IsRunning();
    ASSERT_NE(killed, 0);
    ::kill(killed, SIGKILL);
  } else if (trouble == Trouble::SpamdKilled) {
    ASSERT_TRUE(WaitFor([] { return Counts::SpamScannedTotal >= 2; }, 120s));
    killed = spamd::spamd_IsRunning();
    ASSERT_NE(killed, 0);
    const std::vector<pid_t> children = spamd::DaemonChildren(killed);
    ::kill(killed, SIGKILL);
    for (const pid_t child : children) ::kill(child, SIGKILL);
  }
  if (killed != 0) {
    // However fast the batch went by, one more message meets the dead daemon.
    const Kind& clean = Kinds().front();
    ASSERT_NO_FATAL_FAILURE(send(clean, clean.count + 1));
  }
  const auto total = static_cast<int32_t>(sent.size());

  const bool settled = WaitFor(
      [&] {
        return Counts::ReceivedTotal == total && Counts::VirusQueuedTotal == 0 && Counts::SpamQueuedTotal == 0 &&
               platform::FolderItems(Folders::QVTempFolder()).empty() &&
               platform::FolderItems(Folders::QVIncomingFolder()).empty() &&
               platform::FolderItems(Folders::LearnSpamFolder()).empty() &&
               platform::FolderItems(Folders::LearnHamFolder()).empty() &&
               platform::FolderItems(Folders::LearnSpamCache()).empty() &&
               platform::FolderItems(Folders::LearnHamCache()).empty();
      },
      300s);
  if (trouble == Trouble::ClamdKilled) {
    // A worker that found the daemon gone had it started again.
    const int32_t again = clamd::clamd_IsRunning();
    EXPECT_NE(again, 0);
    EXPECT_NE(again, killed);
  }
  if (trouble == Trouble::SpamdKilled) {
    // A worker that found the daemon gone started it again.
    const int32_t again = spamd::spamd_IsRunning();
    EXPECT_NE(again, 0);
    EXPECT_NE(again, killed);
  }
  // The hourly Bayes sync folds what was learned into the database.
  Services::BayesSync();
  platform::JoinJobs();
  const std::map<std::string, long> bayes = testsupport::BayesMagic();
  pipeline.Stop();
  EXPECT_TRUE(settled) << "received " << Counts::ReceivedTotal << " of " << total << ", virus queue "
                       << Counts::VirusQueuedTotal << ", spam queue " << Counts::SpamQueuedTotal;
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);

  // Delivered files in the mail server's eyes: each with the envelope it came with.
  std::map<std::string, std::string> deliveredText;  // file name in "Incoming Mail" -> data
  for (const fs::path& file : platform::FolderItems(Folders::IncomingMailFolder())) {
    deliveredText[file.filename().string()] = platform::ReadWholeFile(file).value_or("");
  }
  const platform::ProcessResult collected = StandIn({"collect", server.string()});
  ASSERT_EQ(collected.exitStatus, 0) << collected.output;
  const std::map<std::string, Envelope> envelopes = ParseEnvelopes(collected.output);

  Census census;
  census.Take("Received", Folders::QVIncomingFolder());
  census.Take("Temp", Folders::QVTempFolder());
  census.Take("Working", Folders::WorkingFolder());
  census.Take("Quarantined", Folders::QuarantinedFolder());
  census.Take("Suspicious", Folders::SuspiciousFolder());
  census.Take("Corrupted", Folders::CorruptedMailFolder());
  census.Take("Spam", Folders::SpamArchiveFolder());
  census.Take("LearnSpam", Folders::LearnSpamFolder());
  census.Take("LearnHam", Folders::LearnHamFolder());
  census.Take("SpamCache", Folders::LearnSpamCache());
  census.Take("HamCache", Folders::LearnHamCache());
  // "Incoming Mail" was emptied by the collection; what it held is noted.
  for (const auto& [name, text] : deliveredText) {
    if (name.ends_with("_Deliver")) {
      census.places[name.substr(0, name.size() - 8)].push_back("Delivered");
    } else {
      census.places[name].push_back("Incoming");
    }
  }
  EXPECT_TRUE(census.orphanForks.empty()) << census.orphanForks.front();
  ExpectPrivateTree();
  // A file that is nowhere any more was learned, when the learner took it.
  const std::vector<std::string> log = LogLines();
  for (const auto& [name, message] : sent) {
    if (!census.places[name].empty()) continue;
    if (CountStarting(log, "Learning " + name + " as Spam") == 1) census.places[name].push_back("LearnedSpam");
    if (CountStarting(log, "Learning " + name + " as Ham") == 1) census.places[name].push_back("LearnedHam");
  }

  std::map<Place, int> count;
  for (const auto& [name, message] : sent) {
    const Kind& kind = *message.kind;
    SCOPED_TRACE(kind.name + " " + name);
    const std::vector<std::string>& found = census.places[name];
    ASSERT_EQ(found.size(), 1u) << "found in " << Join(found, ", ");
    std::optional<Place> place;
    for (Place candidate : AllowedPlaces(kind, trouble)) {
      if (found[0] == PlaceName(candidate)) place = candidate;
    }
    ASSERT_TRUE(place.has_value()) << "ended in " << found[0];
    ++count[*place];

    if (*place == Place::Incoming || *place == Place::Delivered) {
      const std::string deliveredName = *place == Place::Delivered ? name + "_Deliver" : name;
      ASSERT_EQ(envelopes.count(deliveredName), 1u);
      Envelope want = *kind.envelope;
      if (*place == Place::Delivered) want.authenticated = want.relay = false;  // a copy gets no 'RELY'
      EXPECT_EQ(envelopes.at(deliveredName), want);
      const std::string& text = deliveredText[deliveredName];
      if (*place == Place::Incoming) {
        EXPECT_EQ(text, message.data) << "handed back unchanged";
      } else {
        // SpamAssassin's copy: its headers added, the message kept whole.
        const size_t body = message.data.find("\r\n\r\n");
        EXPECT_NE(text.find(message.data.substr(body)), std::string::npos);
      }
      if (trouble == Trouble::None && *place == Place::Delivered) {
        const bool spam = kind.name.starts_with("spam");
        EXPECT_NE(text.find(spam ? "X-Spam-Status: Yes, score=" : "X-Spam-Status: No, score="), std::string::npos)
            << text.substr(0, text.find("\r\n\r\n"));
        EXPECT_EQ(text.find("X-Spam-Flag: YES") != std::string::npos, spam);
      }
    } else if (*place == Place::Quarantined || *place == Place::Corrupted) {
      const fs::path folder =
          *place == Place::Quarantined ? Folders::QuarantinedFolder() : Folders::CorruptedMailFolder();
      EXPECT_EQ(platform::ReadWholeFile(folder / name).value_or(""), message.data) << "kept unchanged";
    }
  }
  for (const auto& [name, found] : census.places) {
    EXPECT_TRUE(sent.count(name)) << "a file nobody sent: " << name << " in " << Join(found, ", ");
  }

  // One record per file taken in, released once.
  for (const auto& [name, message] : sent) {
    EXPECT_EQ(CountStarting(log, "Message object " + name + " released."), 1u) << name;
  }

  // The counters add up to the files, whatever road each took.
  const int32_t skipped = Counts::SkippedTotal, spamSkipped = Counts::SpamSkippedTotal;
  const auto trainings = static_cast<int32_t>(CountStarting(log, "Train message "));
  const auto zeroAnswers = static_cast<int32_t>(CountStarting(log, "Message skipped due to 0/0 response"));
  const auto canSpam = static_cast<int32_t>(CountStarting(log, "SPAM DELETED: "));
  EXPECT_EQ(Counts::ReceivedTotal, total);
  EXPECT_EQ(Counts::VirusQueuedTotal, 0);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
  EXPECT_EQ(count[Place::Corrupted], 1);
  EXPECT_EQ(count[Place::Quarantined], Counts::InfectedTotal);
  EXPECT_EQ(count[Place::Delivered], Counts::DeliveredTotal - skipped);
  EXPECT_EQ(count[Place::Incoming], skipped + spamSkipped - trainings - zeroAnswers);
  EXPECT_EQ(count[Place::LearnedSpam] + count[Place::LearnedHam], Counts::SpamTrapsTriggered + canSpam + trainings);
  // Everything learned shows in the database (spamd may have auto-learned more).
  EXPECT_GE(bayes.count("nspam") ? bayes.at("nspam") : -1, count[Place::LearnedSpam]);
  EXPECT_GE(bayes.count("nham") ? bayes.at("nham") : -1, count[Place::LearnedHam]);
  if (trouble == Trouble::None) {
    EXPECT_EQ(count[Place::LearnedHam], 1);
  }
  EXPECT_EQ(Counts::SpamScannedTotal, count[Place::Delivered] + canSpam);
  EXPECT_EQ(Counts::VirusScannedTotal, total - count[Place::Corrupted] - skipped) << "each scanned once";
  EXPECT_EQ(static_cast<int32_t>(CountStarting(log, "SPAM(")), Counts::SpamTotal);
  EXPECT_EQ(static_cast<int32_t>(CountStarting(log, "INFECTED: ")), Counts::InfectedTotal);
  EXPECT_EQ(static_cast<int32_t>(CountStarting(log, "SPAMTRAP: ")), Counts::SpamTrapsTriggered);

  if (trouble == Trouble::None) {
    struct Counter {
      const char* name;
      int32_t got, want;
    };
    for (const Counter& c : {Counter{"Skipped", skipped, 4}, Counter{"Delivered", Counts::DeliveredTotal, 10},
                             Counter{"VirusScanned", Counts::VirusScannedTotal, 14},
                             Counter{"Infected", Counts::InfectedTotal, 2},
                             Counter{"VirusSkipped", Counts::VirusSkippedTotal, 0},
                             Counter{"SpamScanned", Counts::SpamScannedTotal, 8}, Counter{"Spam", Counts::SpamTotal, 4},
                             Counter{"SpamSkipped", spamSkipped, 3},
                             Counter{"SpamTraps", Counts::SpamTrapsTriggered, 1}}) {
      EXPECT_EQ(c.got, c.want) << c.name;
    }
    // The one error of an undisturbed road: the file without envelope.
    EXPECT_EQ(CountStarting(log, "ERROR"), 1u) << Join(log, "\n");
    EXPECT_EQ(CountStarting(log, "ERROR: Message file no-envelope-1 has no resource fork"), 1u);
  } else if (trouble == Trouble::ClamdKilled) {
    // The loss and the return are logged once each, and no scan failed.
    EXPECT_EQ(CountStarting(log, "ERROR: The ClamAV daemon has stopped (killed by signal 9)"), 1u) << Join(log, "\n");
    EXPECT_EQ(CountStarting(log, "INFO: The ClamAV daemon runs again (restart attempt 1"), 1u);
    EXPECT_EQ(CountStarting(log, "ERROR"), 2u) << Join(log, "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Trouble, RoadRunTest,
                         ::testing::Values(Trouble::None, Trouble::ClamdKilled, Trouble::SpamdKilled),
                         [](const auto& info) {
                           switch (info.param) {
                             case Trouble::None: return "Undisturbed";
                             case Trouble::ClamdKilled: return "ClamdKilledMidBatch";
                             case Trouble::SpamdKilled: return "SpamdKilledMidBatch";
                           }
                           return "";
                         });

}  // namespace
}  // namespace apptest
