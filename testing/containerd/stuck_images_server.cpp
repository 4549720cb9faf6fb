/*
 * Serves containerd's Images service on a Unix socket with a List that blocks. State is both the
 * service and the owner of the gRPC server, and its mutex, flag and condition variable are shared
 * by the handlers and the destructor, which releases waiting handlers before it shuts the server
 * down.
 */
#include "containerd/stuck_images_server.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"

namespace tlvn::testing {

namespace images_api = containerd::services::images::v1;

struct StuckImagesServer::State : images_api::Images::Service {
  std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::atomic<int> lists{0};
  // Declared last and so destroyed first, while the members its handlers use still exist.
  std::unique_ptr<grpc::Server> server;

  grpc::Status List(grpc::ServerContext* context, const images_api::ListImagesRequest*,
                    images_api::ListImagesResponse*) override {
    // Counted before the wait, so lists() shows a call that is still stuck.
    ++lists;
    // A caller's cancellation does not signal the condition variable, hence the look every 50 ms.
    std::unique_lock lock(mu);
    while (!stopping && !context->IsCancelled()) stopping_cv.wait_for(lock, std::chrono::milliseconds(50));
    return grpc::Status(grpc::StatusCode::CANCELLED, "stand-in stopped");
  }
};

StuckImagesServer::StuckImagesServer(std::filesystem::path socket)
    : socket_(std::move(socket)), state_(std::make_unique<State>()) {
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + std::filesystem::absolute(socket_).string(), grpc::InsecureServerCredentials());
  builder.RegisterService(state_.get());
  // Null when the server cannot start, which is what running() tests.
  state_->server = builder.BuildAndStart();
}

StuckImagesServer::~StuckImagesServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stopping_cv.notify_all();
  if (state_->server) state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

bool StuckImagesServer::running() const { return state_->server != nullptr; }

int StuckImagesServer::lists() const { return state_->lists.load(); }

}  // namespace tlvn::testing
