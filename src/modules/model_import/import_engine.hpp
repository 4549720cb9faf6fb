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

#include "link/commands/module_context.hpp"
#include "modules/model_import/import_destination.hpp"
#include "modules/model_import/import_operation.hpp"

namespace tlvn::modules::model_import {

inline constexpr std::string_view kAnalysingSourceDetail = "analysing import source";
inline constexpr std::string_view kReconcilingDetail = "reconciling residual move source";
inline constexpr std::string_view kProofReadyDetail = "private model content proof ready";
inline constexpr std::string_view kVerifiedMovedDetail = "verified previously moved repositories";

[[nodiscard]] boost::asio::awaitable<ImportResult<ImportOutcome>> run_import_engine(
    std::shared_ptr<const link::ModuleContext> ctx, ModelImportOperationPtr operation);

// The reply's `data`: {operationId, status, published: [{hfRepo, revision,
// sizeBytes, outcome: "published"|"already_present"}], failed: [{hfRepo,
// reason}], summary}, keys in this order.
[[nodiscard]] link::Json import_outcome_json(const ImportOutcome& outcome);

// The operation's own task: runs the driver, writes the outcome object, sends
// the closing activity record (activity null) on every way out, stores the
// result, wakes the waiters and leaves the registry when the entry is still
// this very operation.
[[nodiscard]] boost::asio::awaitable<void> run_model_import_operation(std::shared_ptr<const link::ModuleContext> ctx,
                                                                      ModelImportOperationPtr operation,
                                                                      ModelImportOperationRegistryPtr registry);

}  // namespace tlvn::modules::model_import
