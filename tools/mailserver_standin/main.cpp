// mailserver_standin - a small stand-in for the EIMS mail server, enough to run
// and test the filter end to end on Linux.
//
//   init DIR [--version 5.0]   lays out DIR: the application file "EIMS Server X",
//                              whose fork holds a 'vers' resource id 1, and
//                              "Mail Folder" with "Received Mail" and "Incoming Mail"
//   drop DIR FILE --from ADDR --to ADDR [--to ADDR...] [--auth] [--relay]
//                              writes the message with its envelope into DIR's
//                              "Spool", then moves it, fork first, into
//                              "Received Mail"; prints the file's name
//   list DIR                   prints every message waiting in "Received Mail"
//   pass DIR                   moves every message of "Received Mail" unchanged
//                              into "Incoming Mail" (the filter's part, for demos)
//   collect DIR [--into FOLDER]
//                              takes every delivered message out of "Incoming
//                              Mail": prints it and deletes it, or with --into
//                              moves it, with its fork, into FOLDER
//
// Exit status: 0 done, 1 a file operation failed (the rest is still done), 2
// bad arguments. Messages are printed as their name, then indented lines
// "Sender:", "Recipient:" (one each), "Flags:" (when authenticated or relay)
// and "Subject:".
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/fork_store.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "mailserver_standin";
constexpr const char* kApplication = "EIMS Server X";
constexpr const char* kMailFolder = "Mail Folder";
constexpr const char* kReceivedMail = "Received Mail";
constexpr const char* kIncomingMail = "Incoming Mail";
constexpr const char* kSpool = "Spool";

constexpr const char* kUsage =
    "usage: mailserver_standin init DIR [--version V]\n"
    "       mailserver_standin drop DIR FILE --from ADDR --to ADDR [--to ADDR...] [--auth] [--relay]\n"
    "       mailserver_standin list DIR\n"
    "       mailserver_standin pass DIR\n"
    "       mailserver_standin collect DIR [--into FOLDER]\n";

/// Bad arguments: the reason and the usage, exit status 2.
int Usage(const std::string& reason) {
  std::cerr << kProgram << ": " << reason << "\n" << kUsage;
  return 2;
}

/// A failed operation: the reason, exit status 1.
int Error(const std::string& reason) {
  std::cerr << kProgram << ": " << reason << "\n";
  return 1;
}

/// Arguments after the command: positional ones, options with a value, flags.
struct Arguments {
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> values;
  std::set<std::string> flags;

  std::vector<std::string> All(const std::string& option) const {
    std::vector<std::string> all;
    for (auto [it, end] = values.equal_range(option); it != end; ++it) all.push_back(it->second);
    return all;
  }
};

std::optional<Arguments> Parse(const std::vector<std::string>& args, size_t positionalCount,
                               const std::set<std::string>& valueOptions, const std::set<std::string>& flagOptions,
                               std::string& error) {
  Arguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (valueOptions.count(arg)) {
      if (i + 1 == args.size()) {
        error = arg + " needs a value";
        return std::nullopt;
      }
      parsed.values.emplace(arg, args[++i]);
    } else if (flagOptions.count(arg)) {
      parsed.flags.insert(arg);
    } else if (arg.starts_with("--")) {
      error = "unknown option " + arg;
      return std::nullopt;
    } else {
      parsed.positional.push_back(arg);
    }
  }
  if (parsed.positional.size() != positionalCount) {
    error = "expected " + std::to_string(positionalCount) + " argument(s) before the options";
    return std::nullopt;
  }
  return parsed;
}

struct Layout {
  fs::path root, application, mailFolder, received, incoming, spool;
  explicit Layout(const fs::path& dir)
      : root(dir),
        application(dir / kApplication),
        mailFolder(dir / kMailFolder),
        received(mailFolder / kReceivedMail),
        incoming(mailFolder / kIncomingMail),
        spool(dir / kSpool) {}
  bool Exists() const { return fs::is_directory(received) && fs::is_directory(incoming); }
};

std::string NotLaidOut(const Layout& layout) {
  return layout.root.string() + " is not a mail-server folder (run init first)";
}

/// A 'vers' resource: major version in BCD, minor and bugfix in one byte, the
/// stage (final), the non-release number, the region code, then the short and
/// the long version strings. Nullopt when the text is too long.
std::optional<std::string> VersResource(const std::string& version) {
  const auto shortVersion = platform::EncodePString(version);
  const auto longVersion = platform::EncodePString(std::string(kApplication) + " " + version);
  if (!shortVersion || !longVersion) return std::nullopt;
  const std::vector<std::string> parts = platform::Split(version, ".");
  auto number = [&](size_t i, int most) {
    const int value = i < parts.size() ? platform::ValInt(parts[i]) : 0;
    return value >= 0 && value <= most ? value : 0;
  };
  const int major = number(0, 99), minor = number(1, 9), bugfix = number(2, 9);
  std::string vers;
  vers += static_cast<char>((major / 10) << 4 | major % 10);
  vers += static_cast<char>(minor << 4 | bugfix);
  vers += '\x80';                 // stage: final
  vers += '\0';                   // non-release
  vers += std::string(2, '\0');   // region
  return vers + *shortVersion + *longVersion;
}

int Init(const std::vector<std::string>& args) {
  std::string problem;
  const auto parsed = Parse(args, 1, {"--version"}, {}, problem);
  if (!parsed) return Usage(problem);
  const auto versions = parsed->All("--version");
  const std::string version = versions.empty() ? "5.0" : versions.back();
  const auto vers = VersResource(version);
  if (!vers) return Usage("the version text is too long for a 'vers' resource");

  const Layout layout(parsed->positional[0]);
  std::error_code ec;
  fs::create_directories(layout.received, ec);
  if (!ec) fs::create_directories(layout.incoming, ec);
  if (ec) return Error("cannot create " + layout.mailFolder.string() + ": " + ec.message());
  if (!platform::WriteFileAtomic(layout.application, "mail-server stand-in application\n", 0644, &ec))
    return Error("cannot write " + layout.application.string() + ": " + ec.message());
  platform::ResourceFile fork;
  fork.Add({"vers", 1, "", 0, *vers});
  if (!platform::WriteResourceFork(layout.application, fork, "APPL", "EIMS", &ec))
    return Error("cannot write the fork of " + layout.application.string() + ": " + ec.message());
  return 0;
}

/// A name not used in the spool, "Received Mail" or "Incoming Mail":
/// seconds, process id and a counter.
std::string UniqueName(const Layout& layout, unsigned& counter) {
  for (;; ++counter) {
    const std::string name = std::to_string(std::time(nullptr)) + "." + std::to_string(platform::ThisProcessId()) + "." +
                             std::to_string(counter);
    bool taken = false;
    for (const fs::path& folder : {layout.spool, layout.received, layout.incoming}) {
      std::error_code ec;
      taken = taken || fs::exists(fs::symlink_status(folder / name, ec)) ||
              fs::exists(fs::symlink_status(platform::ForkPath(folder / name), ec));
    }
    if (!taken) return name;
  }
}

int Drop(const std::vector<std::string>& args) {
  std::string problem;
  const auto parsed = Parse(args, 2, {"--from", "--to"}, {"--auth", "--relay"}, problem);
  if (!parsed) return Usage(problem);
  const auto senders = parsed->All("--from");
  const auto recipients = parsed->All("--to");
  if (senders.size() != 1) return Usage("give the envelope sender once with --from");
  if (recipients.empty()) return Usage("give at least one recipient with --to");
  const auto sender = platform::EncodePString(senders[0]);
  if (!sender) return Usage("the sender address is over 255 bytes");
  for (const std::string& recipient : recipients) {
    if (recipient.empty()) return Usage("a recipient address is empty");
    if (recipient.size() > 255) return Usage("a recipient address is over 255 bytes");
  }
  const auto recipientList = platform::EncodeStringList(recipients);
  if (!recipientList) return Usage("too many recipients");

  const Layout layout(parsed->positional[0]);
  if (!layout.Exists()) return Error(NotLaidOut(layout));
  const fs::path source = parsed->positional[1];
  const auto message = platform::ReadWholeFile(source);
  if (!message) return Error("cannot read " + source.string() + ": " + std::generic_category().message(errno));

  std::error_code ec;
  fs::create_directories(layout.spool, ec);
  fs::path file;
  for (unsigned counter = 0;; ++counter) {
    file = layout.spool / UniqueName(layout, counter);
    if (platform::WriteNewFile(file, *message, 0644, &ec)) break;
    if (ec != std::errc::file_exists) return Error("cannot write " + file.string() + ": " + ec.message());
  }

  platform::ResourceFile envelope;
  const std::string flags = {static_cast<char>(parsed->flags.count("--auth")),
                             static_cast<char>(parsed->flags.count("--relay"))};
  envelope.Add({std::string(platform::kSenderType), platform::kEnvelopeId, "", 0, *sender});
  envelope.Add({std::string(platform::kRecipientsType), platform::kEnvelopeId, "", 0, *recipientList});
  envelope.Add({std::string(platform::kFlagsType), platform::kEnvelopeId, "", 0, flags});
  envelope.Add({std::string(platform::kBodyType), platform::kEnvelopeId, "", 0, std::string(platform::kBodyKind822)});
  if (!platform::WriteResourceFork(file, envelope, "TEXT", "????", &ec)) {
    platform::DeleteFileAndFork(file);
    return Error("cannot write the envelope of " + file.string() + ": " + ec.message());
  }
  if (!MessageModule::MoveFile(file, layout.received)) {
    platform::DeleteFileAndFork(file);
    return Error("cannot move " + file.filename().string() + " into " + layout.received.string());
  }
  std::cout << file.filename().string() << "\n";
  return 0;
}

/// The Subject header of the message's header block, unfolded and trimmed;
/// empty when there is none.
std::string SubjectOf(const std::string& message) {
  const std::string text = platform::NormalizeLineEndings(message, "\n");
  std::string subject;
  bool inSubject = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.empty()) break;  // end of the header block
    if (line[0] == ' ' || line[0] == '\t') {
      if (inSubject) subject += " " + platform::Trim(line);
      continue;
    }
    inSubject = line.size() >= 8 && platform::EqualsIgnoreCase(line.substr(0, 8), "subject:");
    if (inSubject) subject = platform::Trim(line.substr(8));
  }
  return subject;
}

/// Prints one message file: its name, envelope and subject.
void Print(const fs::path& file) {
  std::cout << file.filename().string() << "\n";
  const platform::ForkRead fork = platform::ReadResourceFork(file);
  if (fork.status == platform::ForkStatus::None) {
    std::cout << "  (no envelope)\n";
  } else if (fork.status == platform::ForkStatus::Damaged) {
    std::cout << "  (damaged envelope: " << fork.error << ")\n";
  } else {
    const auto data = [&](std::string_view type) -> std::string {
      const platform::Resource* resource = fork.resources.Find(type, platform::kEnvelopeId);
      return resource ? resource->data : "";
    };
    std::cout << "  Sender: " << platform::DecodePString(data(platform::kSenderType)).value_or("(none)") << "\n";
    const auto recipients = platform::DecodeStringList(data(platform::kRecipientsType));
    if (!recipients) std::cout << "  Recipient: (none)\n";
    for (const std::string& recipient : recipients.value_or(std::vector<std::string>{}))
      std::cout << "  Recipient: " << recipient << "\n";
    const std::string flags = data(platform::kFlagsType);
    const bool authenticated = flags.size() > 0 && flags[0] != 0;
    const bool relay = flags.size() > 1 && flags[1] != 0;
    if (authenticated || relay)
      std::cout << "  Flags:" << (authenticated ? " authenticated" : "") << (relay ? " relay" : "") << "\n";
  }
  std::cout << "  Subject: " << SubjectOf(platform::ReadWholeFile(file).value_or("")) << "\n";
}

/// The visible items of a folder (hidden files are no messages).
std::vector<fs::path> Messages(const fs::path& folder) {
  std::vector<fs::path> messages;
  for (const fs::path& item : platform::FolderItems(folder))
    if (platform::IsVisible(item)) messages.push_back(item);
  return messages;
}

int List(const std::vector<std::string>& args) {
  std::string problem;
  const auto parsed = Parse(args, 1, {}, {}, problem);
  if (!parsed) return Usage(problem);
  const Layout layout(parsed->positional[0]);
  if (!layout.Exists()) return Error(NotLaidOut(layout));
  for (const fs::path& file : Messages(layout.received)) Print(file);
  return 0;
}

int Pass(const std::vector<std::string>& args) {
  std::string problem;
  const auto parsed = Parse(args, 1, {}, {}, problem);
  if (!parsed) return Usage(problem);
  const Layout layout(parsed->positional[0]);
  if (!layout.Exists()) return Error(NotLaidOut(layout));
  int status = 0;
  for (const fs::path& file : Messages(layout.received)) {
    if (!MessageModule::MoveFile(file, layout.incoming))
      status = Error("cannot move " + file.filename().string() + " into " + layout.incoming.string());
  }
  return status;
}

int Collect(const std::vector<std::string>& args) {
  std::string problem;
  const auto parsed = Parse(args, 1, {"--into"}, {}, problem);
  if (!parsed) return Usage(problem);
  const auto into = parsed->All("--into");
  if (into.size() > 1) return Usage("give --into once");
  const Layout layout(parsed->positional[0]);
  if (!layout.Exists()) return Error(NotLaidOut(layout));
  std::error_code ec;
  if (!into.empty() && !fs::create_directories(into[0], ec) && ec)
    return Error("cannot create " + into[0] + ": " + ec.message());

  int status = 0;
  for (const fs::path& file : Messages(layout.incoming)) {
    Print(file);
    std::cout.flush();
    if (!std::cout) return Error("cannot print the messages; they stay in " + layout.incoming.string());
    if (!into.empty()) {
      if (!MessageModule::MoveFile(file, into[0]))
        status = Error("cannot move " + file.filename().string() + " into " + into[0]);
    } else if (!platform::DeleteFileAndFork(file)) {
      status = Error("cannot delete " + file.string());
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "init") return Init(args);
  if (command == "drop") return Drop(args);
  if (command == "list") return List(args);
  if (command == "pass") return Pass(args);
  if (command == "collect") return Collect(args);
  return Usage("unknown command " + command);
}
