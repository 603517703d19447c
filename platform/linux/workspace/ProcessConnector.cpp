#include "platform/linux/workspace/ProcessConnector.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/linux/loop/CallbackBoundary.h"

namespace glowmark {
namespace {

// A listen request that names the events wanted (`struct proc_input` in linux/cn_proc.h from kernel 6.6
// on, which Debian 12's headers predate). Kernels before 6.6 ignore a request of this length.
struct ProcessEventsRequest {
  std::uint32_t operation;  // enum proc_cn_mcast_op
  std::uint32_t events;     // enum proc_cn_event: a set of proc_event::what bits
};
static_assert(sizeof(ProcessEventsRequest) == 8);

// Sends a request to the process connector; false when the kernel did not take it.
template <typename Request>
bool sendRequest(int fd, const Request& payload) {
  // A netlink header, the connector's header and the request right after it, unpadded.
  constexpr std::size_t size = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(Request));
  alignas(nlmsghdr) char request[size] = {};
  nlmsghdr header{};
  header.nlmsg_len = size;
  header.nlmsg_type = NLMSG_DONE;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(Request);
  std::memcpy(request, &header, sizeof header);
  std::memcpy(request + NLMSG_HDRLEN, &message, sizeof message);
  std::memcpy(request + NLMSG_HDRLEN + sizeof message, &payload, sizeof payload);
  return send(fd, request, size, 0) == static_cast<ssize_t>(size);
}

// A socket filter that keeps only the connector's exec events. Whatever the kernel multicasts (every
// fork, exit, uid and comm change of the machine, and every listener's acknowledgements) is dropped
// before it is queued, so it never wakes the program. The program reads nothing else: the
// acknowledgement goes unread, and a queue overflow is reported as the socket's error, not as a message.
// Loads from the packet read big-endian, so the host-order fields are compared with swapped constants.
bool attachExecFilter(int fd) {
  constexpr std::uint32_t type = offsetof(nlmsghdr, nlmsg_type);
  constexpr std::uint32_t index = NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, idx);
  constexpr std::uint32_t value = NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, val);
  constexpr std::uint32_t what = NLMSG_HDRLEN + sizeof(cn_msg) + offsetof(proc_event, what);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, type),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(NLMSG_DONE), 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, index),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, value),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), 0, 3),
      // A packet too short for the field ends the filter with 0: dropped.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, what),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

// The pids of the exec events in one datagram of the process connector.
std::vector<std::int32_t> execedProcesses(const char* data, std::size_t size) {
  std::vector<std::int32_t> pids;
  // The walk of NLMSG_OK and NLMSG_NEXT, without their mix of signed and unsigned lengths.
  for (std::size_t offset = 0; size - offset >= sizeof(nlmsghdr);) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(data + offset);
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - offset) break;
    offset += std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), size - offset);
    if (header->nlmsg_type != NLMSG_DONE) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
    proc_event event;
    std::memcpy(&event, message->data, sizeof event);
    // After an exec the process is a single thread whose id is the process id.
    if (event.what == proc_event::PROC_EVENT_EXEC &&
        event.event_data.exec.process_pid == event.event_data.exec.process_tgid)
      pids.push_back(event.event_data.exec.process_pid);
  }
  return pids;
}

// The kernel's initial namespaces have fixed inode numbers (PROC_USER_INIT_INO, PROC_PID_INIT_INO).
bool inInitialNamespaces() {
  struct stat user {};
  struct stat pid {};
  return ::stat("/proc/self/ns/user", &user) == 0 && ::stat("/proc/self/ns/pid", &pid) == 0 &&
         user.st_ino == 0xEFFFFFFDU && pid.st_ino == 0xEFFFFFFCU;
}

}  // namespace

FileDescriptor openExecEventSocket(ExecEventFilters filters) {
  // Elsewhere (a container, a sandbox) the kernel ignores the listen request although every call
  // succeeds, and no event would ever come.
  if (!inInitialNamespaces()) return {};
  FileDescriptor fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd) return fd;
  // Filtered from the start: no event queued before the filter is in place wakes anyone.
  if (filters.socket && !attachExecFilter(fd.get())) return {};
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  // Joining the group is where an unprivileged process is refused (EPERM) on most kernels. The plain
  // listen request is the one every kernel takes; kernels from 6.6 then take the narrower one, which
  // replaces the events wanted without counting a second listener, while older ones ignore it and the
  // socket filter alone keeps the other events out.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !sendRequest(fd.get(), PROC_CN_MCAST_LISTEN) ||
      (filters.kernel &&
       !sendRequest(fd.get(), ProcessEventsRequest{PROC_CN_MCAST_LISTEN, proc_event::PROC_EVENT_EXEC})))
    return {};
  return fd;
}

ProcessConnector::ProcessConnector(FileDescriptor fd, Handler handler)
    : fd_(std::move(fd)), handler_(std::move(handler)) {
  // Room for bursts (a build starts thousands of programs); the kernel caps it at its limit.
  const int size = 1 << 20;
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  source_ = SourceHandle(g_unix_fd_source_new(fd_.get(), G_IO_IN));
  // The connector owns the source, so the raw pointer never dangles.
  g_source_set_callback(source_.get(), G_SOURCE_FUNC(onReadable), this, nullptr);
  g_source_attach(source_.get(), g_main_context_default());
}

std::unique_ptr<ProcessConnector> ProcessConnector::open(Handler handler) {
  FileDescriptor fd = openExecEventSocket();
  if (!fd) return nullptr;
  return std::unique_ptr<ProcessConnector>(new ProcessConnector(std::move(fd), std::move(handler)));
}

ProcessConnector::~ProcessConnector() {
  source_.reset();
  sendRequest(fd_.get(), PROC_CN_MCAST_IGNORE);
}

gboolean ProcessConnector::onReadable(gint fd, GIOCondition, gpointer self) {
  auto* connector = static_cast<ProcessConnector*>(self);
  std::vector<std::int32_t> processes;
  bool lost = false;
  bool read = false;
  // The reads stop after a bounded number, so that a machine busy starting programs cannot hold the main
  // loop here; the rest wait for the next turn.
  alignas(nlmsghdr) char buffer[16384];
  for (int datagrams = 0; datagrams < 256; ++datagrams) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == ENOBUFS) {
      lost = true;
      continue;
    }
    if (count <= 0) break;
    read = true;
    const std::vector<std::int32_t> execed = execedProcesses(buffer, static_cast<std::size_t>(count));
    processes.insert(processes.end(), execed.begin(), execed.end());
  }
  if (read || lost) {
    // A copy: the handler may destroy this connector.
    const Handler handler = connector->handler_;
    atCallbackBoundary("reading exec events", [&] { handler(ExecBurst{processes, lost}); });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace glowmark
