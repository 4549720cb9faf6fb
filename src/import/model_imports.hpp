#pragma once
// The import's door: the probe of a folder, the run of an import, its
// cancel and the clean-up of a source, each from its typed request, with
// what it needs of the node handed in (ImportEnvironment). Probes run side
// by side (the walk itself on the blocking pool); clean-ups run one at a
// time, each as one job on the blocking pool; one import runs at a time in a
// task of its own, joined by a repeat of its request and stopped by its
// cancel or by stop_all.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "import/import_destination.hpp"
#include "import/import_environment.hpp"
#include "import/import_error.hpp"
#include "import/import_operation.hpp"
#include "import/import_request.hpp"
#include "import/probe_reply.hpp"
#include "import/source_cleanup.hpp"

namespace tlvn::import {

class ModelImports {
 public:
  ModelImports();

  // A probe is never cancelled: it runs to its end.
  [[nodiscard]] boost::asio::awaitable<std::expected<ProbeModelFolderResponse, ImportError>> probe(
      ProbeRequest request, ImportEnvironmentPtr env);
  // A validated request: starts the import in a task of its own on the
  // environment's executor, or joins the running one of the same request.
  // Error: the text of the refusal or of the import's fatal ending.
  [[nodiscard]] boost::asio::awaitable<std::expected<ImportOutcome, std::string>> run(ImportRequest request,
                                                                                      ImportEnvironmentPtr env);
  // Returns once the operation, when one was running, has ended.
  [[nodiscard]] boost::asio::awaitable<CancelImportResult> cancel(CancelImportRequest request);
  // A validated request; waits for the clean-up before it.
  [[nodiscard]] boost::asio::awaitable<CleanupResult> clean_up(
      CleanupRequest request, ImportEnvironmentPtr env);
  // Cancels every running import and waits for each at most `bound`: a job
  // stuck in a read on a hung mount never reaches a cancellation point, and
  // the caller must still be able to go on without it.
  [[nodiscard]] boost::asio::awaitable<void> stop_all(ClockPtr clock, std::chrono::milliseconds bound);

  // A one-holder slot, shared with the clean-up job that holds it.
  struct CleanupLock;

 private:
  std::shared_ptr<CleanupLock> cleanup_lock_;
  ModelImportOperationRegistryPtr registry_;
};

}  // namespace tlvn::import
