/*
 * Runs one update check per Start call on a detached worker thread and hands the outcome back to
 * the GLib main loop. Start fills a shared BackgroundJob. The worker fills the job's copy of the
 * settings and collects log lines, then schedules FinishBackgroundJob as an idle callback that
 * holds a heap copy of the job's shared_ptr. On the main thread that callback writes the log,
 * stores the result into the caller's settings, asks about and applies a ready update, and clears
 * running_ so that a later Start can begin a new run.
 */
#include "update/background_update.h"

#include <glib.h>

#include <thread>
#include <vector>

#include "app/log_file.h"
#include "app/message_box.h"
#include "update/curl_fetcher.h"
#include "update/update.h"

namespace {

// One run of BackgroundUpdate. The worker thread touches only `result`, `reasons` and its
// own copy of `environment` (with the fetcher it points to); everything else is used on the
// main thread.
struct BackgroundJob {
  BackgroundUpdate* owner = nullptr;
  UpdateEnvironment environment;  // reasons and the question are set where it is used
  std::unique_ptr<UpdateFetcher> fetcher;
  UpdateSettings result;
  std::vector<std::string> reasons;
  UpdateSettings* settings = nullptr;
  MessageBoxes* boxes = nullptr;
  LogFile* log = nullptr;
  BackgroundUpdate::EndProgram endProgram;
};

}  // namespace

// A friend of BackgroundUpdate, so that the free idle callback can clear the private running flag.
struct BackgroundUpdateAccess {
  static void Finished(BackgroundUpdate& owner) { owner.running_ = false; }
};

namespace {

gboolean FinishBackgroundJob(gpointer data) {
  BackgroundJob& job = **static_cast<std::shared_ptr<BackgroundJob>*>(data);
  // The log is written only here on the main thread; the worker only collected the lines.
  for (const std::string& reason : job.reasons) job.log->WriteLogLine(reason);
  *job.settings = job.result;
  bool end = false;
  if (job.settings->updateState == kUpdateReady) {
    UpdateEnvironment environment = job.environment;
    environment.fetcher = nullptr;  // nothing is fetched on the main thread
    environment.log = [&job](std::string_view text) { job.log->WriteLogLine(text); };
    environment.askUpdateNow = [&job] { return AskUpdateNow(*job.boxes); };
    end = ApplyUpdate(*job.settings, environment);
  }
  // The owner is reached through a raw pointer when the callback runs, so the BackgroundUpdate has
  // to exist until then.
  BackgroundUpdate& owner = *job.owner;
  // running_ is cleared before the callbacks run, so onFinished may already start a new run.
  BackgroundUpdateAccess::Finished(owner);
  if (end && job.endProgram) job.endProgram();
  if (owner.onFinished) owner.onFinished();
  // Removing the source makes this run only once; GLib then calls DropBackgroundJob with the same
  // data.
  return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source: deleting the heap shared_ptr releases that reference to the
// job.
void DropBackgroundJob(gpointer data) {
  std::unique_ptr<std::shared_ptr<BackgroundJob>> owned(
      static_cast<std::shared_ptr<BackgroundJob>*>(data));
}

}  // namespace

bool BackgroundUpdate::Start(Program program, std::string updatehost, UpdateSettings& settings,
                             MessageBoxes& boxes, LogFile& log, EndProgram endProgram) {
  if (running_ || !UpdateHostIsSet(updatehost) || !UpdateProtocolIsHttp(settings.updateProtocol)) {
    return false;
  }
  InitialiseUpdateFetching();
  auto job = std::make_shared<BackgroundJob>();
  job->owner = this;
  job->fetcher = makeFetcher ? makeFetcher() : std::make_unique<CurlFetcher>();
  job->environment = BaseUpdateEnvironment(program, updatehost, job->fetcher.get());
  job->environment.directory = directory;
  // Without a test sleep function, the one from BaseUpdateEnvironment stays.
  if (sleepMs) job->environment.sleepMs = sleepMs;
  job->result = settings;
  job->settings = &settings;
  job->boxes = &boxes;
  job->log = &log;
  job->endProgram = std::move(endProgram);
  running_ = true;
  // The lambda's copy of the shared_ptr keeps the job alive while the worker runs, and the copy
  // handed to the idle source keeps it alive until the main thread is done with it.
  std::thread([job] {
    UpdateEnvironment environment = job->environment;
    environment.log = [&job](std::string_view text) { job->reasons.emplace_back(text); };
    CheckForUpdate(job->result, environment);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, FinishBackgroundJob,
                    std::make_unique<std::shared_ptr<BackgroundJob>>(job).release(),
                    DropBackgroundJob);
  }).detach();
  return true;
}
