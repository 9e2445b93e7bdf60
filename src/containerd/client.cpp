#include "containerd/client.h"

#include <errno.h>
#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/log.h"
#include "containerd/services/images/v1/images.grpc.pb.h"
#include "runtime/v1alpha2/api.grpc.pb.h"

namespace sw::containerd {
namespace {

namespace images = ::containerd::services::images::v1;
namespace cri = ::runtime::v1alpha2;

// containerd's own clients accept replies up to 16 MiB; a store with thousands of images stays below.
constexpr int kMaxReply = 16 << 20;

// strerror's text in the lower-case form the other tools on the host print ("no such file or directory").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] += 'a' - 'A';
  return s;
}

// The status-code names that Go's gRPC prints, so our texts read like crictl's and ctr's.
const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

Error rpcError(const grpc::Status& st) {
  return errorf("rpc error: code = {} desc = {}", codeName(st.error_code()), st.error_message());
}

// gRPC's own diagnostics would reach the operator's terminal; the failures they describe come back as
// error values, so they are kept for -v.
void routeGrpcLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args* a) {
      log::debug("grpc: {}:{}: {}", a->file ? a->file : "", a->line, a->message ? a->message : "");
    });
  });
}

// Tries the socket once without blocking. gRPC on its own would keep redialling a missing or refused
// socket with back-off until the time limit, and say only that the limit passed; this gives the reason
// at once. A socket that accepts (or whose queue is full) is left to gRPC's handshake.
Status probeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return fail(errnoText(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error(errnoText(errno), errno));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return {};
  return fail(Error(errnoText(err), err));
}

class GrpcClient final : public Client {
 public:
  GrpcClient(std::shared_ptr<grpc::Channel> channel, std::string ns)
      : channel_(std::move(channel)),
        ns_(std::move(ns)),
        images_(images::Images::NewStub(channel_)),
        cri_(cri::ImageService::NewStub(channel_)) {}

  Result<std::vector<std::string>> listImageNames() override {
    grpc::ClientContext ctx;
    prepare(ctx, kListDeadline);
    images::ListImagesRequest req;
    images::ListImagesResponse resp;
    grpc::Status st = images_->List(&ctx, req, &resp);
    if (!st.ok()) return fail(rpcError(st));
    std::vector<std::string> names;
    names.reserve(resp.images_size());
    for (const auto& img : resp.images()) names.push_back(img.name());
    return names;
  }

  Status pullImage(const std::string& ref) override {
    grpc::ClientContext ctx;
    prepare(ctx, kPullDeadline);
    cri::PullImageRequest req;
    req.mutable_image()->set_image(ref);
    cri::PullImageResponse resp;
    grpc::Status st = cri_->PullImage(&ctx, req, &resp);
    if (!st.ok()) return fail(rpcError(st));
    return {};
  }

  Result<std::vector<std::string>> criImageTags() override {
    grpc::ClientContext ctx;
    prepare(ctx, kListDeadline);
    cri::ListImagesRequest req;
    cri::ListImagesResponse resp;
    grpc::Status st = cri_->ListImages(&ctx, req, &resp);
    if (!st.ok()) return fail(rpcError(st));
    std::vector<std::string> tags;
    for (const auto& img : resp.images())
      for (const auto& t : img.repo_tags()) tags.push_back(t);
    return tags;
  }

 private:
  // The CRI service ignores the namespace header (it always works in its own namespace); sending it
  // anyway keeps every call alike.
  void prepare(grpc::ClientContext& ctx, std::chrono::milliseconds limit) {
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    ctx.AddMetadata("containerd-namespace", ns_);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::string ns_;
  std::unique_ptr<images::Images::Stub> images_;
  std::unique_ptr<cri::ImageService::Stub> cri_;
};

}  // namespace

Result<std::unique_ptr<Client>> Client::connect(const std::string& socketPath, const std::string& ns,
                                                std::chrono::milliseconds connectTimeout) {
  auto failure = [&](const std::string& why) {
    return fail(errorf("connection error: dial unix {}: {}", socketPath, why));
  };
  if (auto probe = probeSocket(socketPath); !probe) return failure(probe.error().message());

  routeGrpcLogs();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReply);
  // A channel of its own: closing this client closes its connection, and nothing is shared with
  // another client in the same process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Redial quickly while the time limit runs, in case containerd is just coming up.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  // The Go server answers to the authority its own clients send for a Unix socket.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost");
  auto channel = grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), args);
  // Counts as connected only once containerd has answered the HTTP/2 handshake, so a socket that
  // accepts and then stays silent runs into the limit.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + connectTimeout))
    return failure(fmt::format("no answer within {} ms", connectTimeout.count()));
  return std::unique_ptr<Client>(new GrpcClient(std::move(channel), ns));
}

}  // namespace sw::containerd
