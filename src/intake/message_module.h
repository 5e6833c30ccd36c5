// message_module.h - reading message files, routing, delivery and list matching.
//
// Reading: the envelope from the file's resource fork ('STR ', 'STR#', 'RELY'
// of id 8192), the header block from its data fork, and the sender IP, HELO
// name and subject from the header block. What the mail server hands over is
// outside input: only a regular file is opened (a link is never followed, a
// FIFO never waited on) and every read is bounded. An item that is not a
// regular file, or whose envelope cannot be read or written back (no fork, a
// damaged fork, no recipient, a sender over 255 bytes), is moved to
// "Corrupted" (under a free name when its own is taken there), then logged at
// level 1 and, when `notify_virus_errors` is on, mailed to the administrator.
//
// Routing (QueueMessage) is the producer side of the queue hand-off: append,
// raise the queue's gauge, wake the consumer. Delivery (DeliverMessage) writes
// the envelope into the rewritten copy's fork and moves it into "Incoming
// Mail". Every hand-back is counted only when its move was made; a failed one
// is logged at level 1 here, and the file stays where it was.
//
// The list checks walk a list dictionary, stop at the first key that matches
// and set the flags the entry's action names; a key that is not a valid
// regular expression is logged and removed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "intake/list_module.h"
#include "intake/message.h"
#include "platform/file_move.h"

namespace MessageModule {

// --- Reading ---------------------------------------------------------------

/// Sets FileName and reads the envelope (sender, recipients, the 'RELY'
/// flags) from MessageFile's fork, or sets the message aside as corrupted
/// (IsCorrupted, LogEntry, the move into "Corrupted").
void GetResources(Message& message);
/// Fills Sender from the 'STR ' data and Recipients from the 'STR#' data
/// (element 0 empty, then the recipients in order). Returns false when the
/// 'STR#' data is missing, shorter than its count and lengths say, or holds a
/// negative count; Recipients then holds element 0 only. Never reads past the
/// data.
bool DecodeResources(std::string_view senderData, std::string_view recipientsData, Message& message);
/// The most of a file that ReadHeaderBlock reads: a header block that has not
/// ended by then ends there.
inline constexpr size_t kMaxHeaderBlockRead = 1024 * 1024;

/// Fills Headers: ReadHeaderBlock of MessageFile.
void GetHeaders(Message& message);
/// The header block of a file: its lines (ended by CR LF, CR or LF) up to the
/// first that is empty once trimmed, or the end, each followed by CR LF,
/// from at most the first kMaxHeaderBlockRead bytes; "" when the file is not a
/// regular file (never followed or waited on) or cannot be read.
std::string ReadHeaderBlock(const std::filesystem::path& file);
/// Fills SenderIP, HELOname and Subject from Headers.
void GetIPSubject(Message& message);
/// The data fork of MessageFile (the message as received), as
/// EmailModule::ReadMessageText reads it: bounded, regular files only.
std::string GetSource(const Message& message);
/// The data fork of MessageTempFile (the rewritten copy), read the same way.
std::string GetNewSource(const Message& message);

// --- Routing and delivery -------------------------------------------------

/// Finishes the intake of a message that was not passed straight through:
/// reads the header block, runs the whitelist and spam-trap checks (not for a
/// training message), sets Status "Queued" and routes: to the virus queue when
/// not ExemptVirus and `Virus_Scanning` is "On"; else to the spam queue when
/// not ExemptSpam and `Spam_Scanning` is "On"; else straight back to "Incoming
/// Mail". Clears `message` before it returns.
void QueueMessage(std::shared_ptr<Message>& message);
/// Hands the spam scanner's rewritten copy back to the mail server: writes
/// 'STR ', 'STR#' (recipients 1..count) and 'BODY' "822 " into
/// MessageTempFile's fork (a new fork gets the file type "TEXT"), then moves
/// MessageTempFile into "Incoming Mail" and counts DeliveredTotal. Does not
/// touch MessageFile. Returns whether the copy was handed over; on false
/// (an address over 255 bytes, a fork that cannot be written, a failed move)
/// the failure is logged at level 1, nothing is counted, and the caller must
/// keep MessageFile. A failed move is kept for RetryHandOvers, which then
/// counts DeliveredTotal and removes the received MessageFile.
bool DeliverMessage(Message& message);

/// Appends the message to the virus queue, raises VirusQueuedTotal and wakes
/// the virus dispatcher (one lock-free hand-off; the queue itself is locked).
void HandToVirusQueue(std::shared_ptr<Message> message);
/// Appends the message to the spam queue, raises SpamQueuedTotal and wakes the
/// spam dispatcher.
void HandToSpamQueue(std::shared_ptr<Message> message);
/// Moves MessageFile into the folder. A failed move is logged at level 1
/// ("ERROR: Message file <name> could not be moved to <folderName>; it stays
/// in <its folder> and is tried again") and kept for RetryHandOvers, which
/// runs `done` once the move is made. Returns whether it moved now (`done` is
/// then not run: the caller goes on).
bool MoveMessageFile(const Message& message, const std::filesystem::path& folder, std::string_view folderName,
                     std::function<void()> done = nullptr);
/// Removes the received MessageFile (and its fork) once its scanned copy has
/// been handed over. A file that cannot be removed would be delivered a second
/// time from "Temp" at the next start, so that is logged at level 1.
void RemoveDeliveredFile(const Message& message);
void RemoveDeliveredFile(const std::filesystem::path& received);

// --- Hand-overs tried again ----------------------------------------------

/// Keeps a failed move of `file` into `folder` to be tried again; `done` runs
/// once it is made. The caller has logged the failure.
void RetryHandOver(std::filesystem::path file, std::filesystem::path folder, std::string folderName,
                   std::function<void()> done);
/// Tries the kept hand-overs whose pause is over (1 s after the failure,
/// doubled after each further one, at most 60 s); logs each that succeeds at
/// level 1. Run by the intake thread at every cycle.
void RetryHandOvers();
/// The hand-overs kept; and dropping them all (at shutdown: their files stay).
size_t PendingHandOvers();
void ForgetHandOvers();
/// Moves MessageFile unchanged into "Incoming Mail" (the unscanned hand-back)
/// and counts SkippedTotal and DeliveredTotal. Returns whether it moved; a
/// failed move is logged at level 1, counts nothing and leaves the file in
/// place.
bool PassStraightBack(Message& message);

// --- List matching --------------------------------------------------------

/// Whitelist check: the first key that matches the target sets ExemptVirus
/// ("VIRUS"), ExemptSpam ("SPAM") or both ("ALL"); other actions set nothing.
void CheckExemptions(ListDictionary& list, std::string_view target, std::string_view listName,
                     Message& message);
/// Spam-trap check: the first key that matches sets IsSpamTrap.
void CheckSpamTraps(ListDictionary& list, std::string_view target, Message& message);
/// Training check: the first key that matches sets TrainedHam ("HAM") or
/// TrainedSpam ("SPAM"); other actions set nothing.
void CheckTrainingAddresses(ListDictionary& list, std::string_view target, std::string_view listName,
                            Message& message);

/// Runs the check of every training list (ListModule::Lists()) on the
/// message's text that list is meant for, in table order.
void CheckTrainingLists(Message& message);
/// Runs the check of every other list the same way: the lists of the sender's
/// IP first, then those of the sender, then those of the first recipient, the
/// lists of one text in table order.
void CheckRoutingLists(Message& message);

}  // namespace MessageModule
