// pipeline.h - the mail pipeline's start-up and shutdown, in the program's order.
//
// Start() runs the start-up steps that concern the mail: it lays out the data
// tree, reads the preferences, finds the mail server's folders, checks that
// ClamAV and SpamAssassin are installed, logs the start banner and versions,
// starts the private clamd, writes local.cf and starts the private spamd, loads
// the list files, returns what an earlier run left in "Temp" to "Received
// Mail", and then starts the log writer, the intake thread, the virus
// dispatcher, the spam dispatcher and the learning thread, in that order.
// Stop() ends them again: first the threads that move mail (intake, the two
// dispatchers, the learning thread; a batch cut short stays for the next
// start), then the daemons, then it saves the preferences, logs the shutdown
// and lets the log writer write every line.
//
// Messages still queued or in a scan when Stop() runs stay as files in "Temp";
// the next Start() hands them back to "Received Mail", where intake takes them
// in again from the beginning. Nothing is deleted.
//
// Failure policy: a missing prerequisite (the data tree, the mail server's
// folders, ClamAV or SpamAssassin) ends Start() before any daemon or thread is
// started, with the message the administrator is to see; every later step
// logs its own failures and the start goes on, as the program does.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

class LearnReportThread;
class ProcessWaiting;
class SpamDispatchThread;
class VirusDispatchThread;

namespace Setup {

/// Hands every visible item of "Temp" back to "Received Mail" under its own
/// name, from the last item to the first, and deletes the hidden ones. An item
/// that cannot be moved stays in "Temp" (logged at level 1) for the next start.
/// A file whose move out of "Temp" the end of the process cut short (its fork
/// already in the destination, its data still here) is moved on to that
/// destination instead.
void CheckForStragglers();

/// The short version string of the mail server application: the text that
/// the length byte at offset 6 of its 'vers' resource (id 1) announces; ""
/// when the application has no such resource or it is too short.
std::string GetEIMSVersion(const std::filesystem::path& application);

}  // namespace Setup

/// What a start needs to know that the preferences do not hold.
struct PipelineOptions {
  /// The mail server's application file; its folder holds "Mail Folder".
  std::filesystem::path mailServerApplication;
};

/// The mail pipeline of one process: its daemons and its worker threads.
class Pipeline {
 public:
  Pipeline();
  /// Stop()s a running pipeline.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Runs the start-up steps in order. Returns "" when the pipeline runs, else
  /// the message that explains why it could not start (nothing was started
  /// then). A pipeline that runs already is left as it is.
  std::string Start(const PipelineOptions& options);
  /// Ends the threads, then the daemons, saves the preferences and writes the
  /// log out. Does nothing when the pipeline does not run.
  void Stop();
  bool Running() const { return running_; }

 private:
  bool running_ = false;
  std::unique_ptr<ProcessWaiting> intake_;
  std::unique_ptr<VirusDispatchThread> virus_;
  std::unique_ptr<SpamDispatchThread> spam_;
  std::unique_ptr<LearnReportThread> learner_;
};
