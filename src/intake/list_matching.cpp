// list_matching.cpp - matching one text of a message against a list dictionary.
//
// The walk stops at the first key that matches. A key that is not a valid
// regular expression, or whose search fails (it reached the match limit of
// kListKeyLimits), is logged and removed, and the walk goes on with the entry
// that took its place, so a bad line never hides the one after it. Keys were
// compiled when the list was loaded; a walk only searches.
#include <functional>
#include <string>

#include "core/log.h"
#include "intake/message_module.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace MessageModule {
namespace {

struct WalkTexts {
  std::string start;        // level 3, before the walk
  std::string errorPrefix;  // level 1: errorPrefix + key + errorSuffix
  std::string errorSuffix;
};

/// Walks the dictionary; on the first match calls `onHit` with the key and
/// the value and returns. Keys that cannot be used are logged and removed.
void Walk(ListDictionary& list, std::string_view target, const WalkTexts& texts,
          const std::function<void(const std::string& key, const std::string& value)>& onHit) {
  LogModule::WriteLog(3, texts.start);
  const auto entries = list.Snapshot();
  for (const ListEntry& entry : *entries) {
    const platform::MatchOutcome outcome =
        entry.expression ? entry.expression->Test(target) : platform::MatchOutcome::Failed;
    if (outcome == platform::MatchOutcome::Match) {
      onHit(entry.key, entry.value);
      return;
    }
    if (outcome == platform::MatchOutcome::Failed) {
      LogModule::WriteLog(1, texts.errorPrefix + entry.key + texts.errorSuffix);
      list.Remove(entry.key);
    }
  }
}

std::string HitLine(std::string_view listName, std::string_view target, const std::string& key) {
  return "Matched in " + std::string(listName) + ": " + std::string(target) + ", Search Pattern: " + key;
}

}  // namespace

void CheckExemptions(ListDictionary& list, std::string_view target, std::string_view listName, Message& message) {
  const std::string name(listName);
  Walk(list, target, {"Searching " + name + "...", "ERROR: Invalid search pattern (", ") ignored in " + name},
       [&](const std::string& key, const std::string& value) {
         if (platform::EqualsIgnoreCase(value, "VIRUS") || platform::EqualsIgnoreCase(value, "ALL")) {
           message.ExemptVirus = true;
         }
         if (platform::EqualsIgnoreCase(value, "SPAM") || platform::EqualsIgnoreCase(value, "ALL")) {
           message.ExemptSpam = true;
         }
         LogModule::WriteLog(2, HitLine(name, target, key) + " " + value);
       });
}

void CheckSpamTraps(ListDictionary& list, std::string_view target, Message& message) {
  Walk(list, target, {"Searching SpamTraps...", "ERROR: Invalid search pattern (", ") removed from SpamTraps"},
       [&](const std::string& key, const std::string&) {
         message.IsSpamTrap = true;
         LogModule::WriteLog(2, HitLine("SpamTraps", target, key));
       });
}

void CheckTrainingAddresses(ListDictionary& list, std::string_view target, std::string_view listName,
                            Message& message) {
  const std::string name(listName);
  Walk(list, target, {"Searching " + name + "...", "ERROR: Invalid search pattern (", ") removed from " + name},
       [&](const std::string& key, const std::string& value) {
         if (platform::EqualsIgnoreCase(value, "HAM")) {
           message.TrainedHam = true;
         } else if (platform::EqualsIgnoreCase(value, "SPAM")) {
           message.TrainedSpam = true;
         }
         LogModule::WriteLog(2, HitLine(name, target, key) + " " + value);
       });
}

namespace {

using ListModule::ListCheck;
using ListModule::ListSpec;
using ListModule::ListTarget;

const std::string& TargetText(const Message& message, ListTarget target) {
  switch (target) {
    case ListTarget::SenderIP:
      return message.SenderIP;
    case ListTarget::Sender:
      return message.Sender;
    case ListTarget::FirstRecipient:
      break;
  }
  return message.FirstRecipient();
}

void CheckList(const ListSpec& spec, Message& message) {
  const std::string& target = TargetText(message, spec.target);
  switch (spec.check) {
    case ListCheck::Exemptions:
      CheckExemptions(spec.dictionary, target, spec.fileName, message);
      break;
    case ListCheck::SpamTraps:
      CheckSpamTraps(spec.dictionary, target, message);
      break;
    case ListCheck::Training:
      CheckTrainingAddresses(spec.dictionary, target, spec.fileName, message);
      break;
  }
}

}  // namespace

void CheckTrainingLists(Message& message) {
  for (const ListSpec& spec : ListModule::Lists()) {
    if (spec.check == ListCheck::Training) CheckList(spec, message);
  }
}

void CheckRoutingLists(Message& message) {
  for (const ListTarget target : {ListTarget::SenderIP, ListTarget::Sender, ListTarget::FirstRecipient}) {
    for (const ListSpec& spec : ListModule::Lists()) {
      if (spec.check != ListCheck::Training && spec.target == target) CheckList(spec, message);
    }
  }
}

}  // namespace MessageModule
