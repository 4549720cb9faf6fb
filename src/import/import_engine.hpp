#pragma once
// The engine driver: one accepted import from its validated request to its
// outcome. From the state of the source, the mode and the plan's kind it
// takes one road:
//
//   source gone, link/copy         "model import source no longer exists"
//   source gone, move, raw         finish a consumed private move (verify)
//   source gone, move, hub         verify the consumed repositories
//   source there, link/copy/raw    re-probe, then the hub or private engine
//   source there, move, hub        reconcile the residual source, then move
//                                  what is left and verify what is gone
//
// Every repository is written or verified under its target lock, one at a
// time. A run that produced an outcome announces the cache change with one
// models event ("imported"); a fatal ending sends one only when repositories
// were published before it. Work published before a failure or a
// cancellation stays published.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "import/import_destination.hpp"
#include "import/import_environment.hpp"
#include "import/import_operation.hpp"

namespace tlvn::import {

inline constexpr std::string_view kAnalysingSourceDetail = "analysing import source";
inline constexpr std::string_view kReconcilingDetail = "reconciling residual move source";
inline constexpr std::string_view kProofReadyDetail = "private model content proof ready";
inline constexpr std::string_view kVerifiedMovedDetail = "verified previously moved repositories";

[[nodiscard]] boost::asio::awaitable<ImportResult<ImportOutcome>> run_import_engine(
    ImportEnvironmentPtr env, ModelImportOperationPtr operation);

// The operation's own task: runs the driver, keeps the outcome, sends
// the closing activity record (activity null) on every way out, stores the
// result, wakes the waiters and leaves the registry when the entry is still
// this very operation.
[[nodiscard]] boost::asio::awaitable<void> run_model_import_operation(ImportEnvironmentPtr env,
                                                                      ModelImportOperationPtr operation,
                                                                      ModelImportOperationRegistryPtr registry);

}  // namespace tlvn::import
