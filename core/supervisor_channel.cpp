// The ipc pipe to the supervisor: its packets in, plugins' data out. Every
// handler here runs on the I/O thread.
#include "core/supervisor_channel.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/core_io.h"
#include "core/dvrcore.h"
#include "events/event_records.h"
#include "ipc/ipc_framing.h"
#include "log/core_log.h"
#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_records.h"

namespace dvr {

namespace {

// Whether the reactor can watch `fd` for readiness. Asio lets epoll's
// refusal of a descriptor (a plain file, /dev/null) pass silently and then
// reports it as always ready, which would read as a supervisor that hangs
// up at once.
bool Watchable(int fd) {
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return false;
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET;
  const bool watchable = epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest) == 0;
  close(poller);
  return watchable;
}

// Hands each framed packet to the channel.
class PacketDispatch final : public IpcPacketSink {
 public:
  explicit PacketDispatch(SupervisorChannel& owner) : channel(owner) {}
  void OnPacket(const uint8_t* packet, uint32_t length) override {
    channel.HandleIpcPacket(packet, length);
  }
  void OnBadLength() override {
    CoreLog(kLevelWarning, "bad ipc packet length");
  }

 private:
  SupervisorChannel& channel;
};

}  // namespace

SupervisorChannel::SupervisorChannel(CoreIo& ioIn,
                                     boost::asio::io_context& serviceIn,
                                     CoreOperations coreIn)
    : io(ioIn),
      core(std::move(coreIn)),
      service(serviceIn),
      ipcSocket(serviceIn) {}

bool SupervisorChannel::Adopt(int descriptor) {
  // Adopting registers the descriptor with the reactor; a number that is
  // not an open descriptor fails here rather than at the first receive.
  boost::system::error_code error;
  if (Watchable(descriptor)) {
    ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0),
                     descriptor, error);
  } else {
    error = boost::asio::error::bad_descriptor;
  }
  if (error) return false;
  MutexLock lock(ipcHandOverMutex);
  ipcAccepting = true;
  return true;
}

bool SupervisorChannel::Accepting() {
  MutexLock lock(ipcHandOverMutex);
  return ipcAccepting;
}

void SupervisorChannel::StopIpcHandOvers() {
  MutexLock lock(ipcHandOverMutex);
  ipcAccepting = false;
}

void SupervisorChannel::StartIpcReceive() {
  io.AssertOnIoDriver();
  const uint32_t held = ipcReceiveBuffer.count;
  ipcSocket.async_receive(
      boost::asio::buffer(ipcReceiveBuffer.bytes + held,
                          sizeof ipcReceiveBuffer.bytes - held),
      ipcReceiveFlags,
      [this](const boost::system::error_code& error, std::size_t bytes) {
        OnIpcReceive(error, bytes);
      });
}

void SupervisorChannel::OnIpcReceive(const boost::system::error_code& error,
                                     std::size_t bytes) {
  io.AssertOnIoDriver();
  if (error || bytes == 0) {
    LoseIpcPipe();
    return;
  }
  // The socket cuts a record longer than the free space; its tail is gone.
  if ((ipcReceiveFlags & MSG_TRUNC) != 0) {
    CoreLog(kLevelWarning, "supervisor record cut to %u bytes",
            static_cast<unsigned>(bytes));
  }
  ipcReceiveBuffer.count += static_cast<uint32_t>(bytes);
  ipcBytesReceived.fetch_add(bytes, std::memory_order_relaxed);
  PacketDispatch dispatch(*this);
  ipcReceiveBuffer.count =
      FrameIpcPackets(ipcReceiveBuffer.bytes, ipcReceiveBuffer.count,
                      sizeof ipcReceiveBuffer.bytes, dispatch);
  StartIpcReceive();
}

void SupervisorChannel::HandleIpcPacket(const uint8_t* packet,
                                        uint32_t length) {
  io.AssertOnIoDriver();
  IpcHeader header;
  std::memcpy(&header, packet, sizeof header);
  if (header.type == IPC_IDENTITY && length > sizeof header) {
    const std::vector<std::string> fields =
        SplitFields(packet + sizeof header,
                    length - static_cast<uint32_t>(sizeof header), 0);
    core.noteIdentity(fields);
    return;
  }
  if (header.type == IPC_STOP) {
    core.requestStop();
    return;
  }
  core.deliverPacket(packet, length);
}

void SupervisorChannel::LoseIpcPipe() {
  io.AssertOnIoDriver();
  CoreLog(kLevelCritical, "vigild ipc pipe disconnected");
  CoreLog(kLevelCritical,
          "sleeping for one minute to allow active watchdogs to expire...");
  core.requestDelayedStop();
  StopIpcHandOvers();
  boost::system::error_code ignored;
  ipcSocket.close(ignored);
}

int32_t SupervisorChannel::SendToSupervisor(void* data, uint32_t length,
                                            uint32_t provider) {
  // A length without a buffer could never be written, and a failed write
  // would hold back every hand-over behind it: refuse it before it queues.
  if (data == nullptr && length != 0) return EVR_REFUSED;
  {
    MutexLock lock(ipcHandOverMutex);
    if (ipcAccepting) {
      ipcHandOvers.push_back(IpcHandOver{data, length, provider});
      boost::asio::post(service, [this] { QueueIpcHandOvers(); });
      return EVR_ACCEPTED;
    }
  }
  core.freePluginData(data, provider);
  return EVR_REFUSED;
}

// Moves the hand-overs into the send queue in the order they came, and
// starts writing if the queue was idle.
void SupervisorChannel::QueueIpcHandOvers() {
  io.AssertOnIoDriver();
  const bool idle = ipcSendQueue.empty();
  {
    MutexLock lock(ipcHandOverMutex);
    while (!ipcHandOvers.empty()) {
      ipcSendQueue.push_back(ipcHandOvers.front());
      ipcHandOvers.pop_front();
    }
  }
  if (idle && !ipcSendQueue.empty()) StartIpcSend();
}

void SupervisorChannel::StartIpcSend() {
  io.AssertOnIoDriver();
  // An empty record would read as a hang-up on the other end: skip it.
  while (!ipcSendQueue.empty() && ipcSendQueue.front().length == 0) {
    core.freePluginData(ipcSendQueue.front().data,
                        ipcSendQueue.front().provider);
    ipcSendQueue.pop_front();
  }
  if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
  SendIpcChunk(0);
}

// Writes the front entry from `offset` on, at most 64 KiB per send. The
// socket sends with MSG_NOSIGNAL: a vanished supervisor is an error here,
// never a SIGPIPE.
void SupervisorChannel::SendIpcChunk(std::size_t offset) {
  io.AssertOnIoDriver();
  const IpcHandOver& front = ipcSendQueue.front();
  const std::size_t chunk =
      std::min<std::size_t>(front.length - offset, kIpcBufferSize);
  ipcSocket.async_send(
      boost::asio::buffer(static_cast<char*>(front.data) + offset, chunk), 0,
      [this, offset, chunk](const boost::system::error_code& error,
                            std::size_t sent) {
        ipcBytesSent.fetch_add(sent, std::memory_order_relaxed);
        const std::size_t done = offset + sent;
        if (!error && sent == chunk && done < ipcSendQueue.front().length) {
          SendIpcChunk(done);
          return;
        }
        core.freePluginData(ipcSendQueue.front().data,
                            ipcSendQueue.front().provider);
        ipcSendQueue.pop_front();
        // After a failed write the rest stays queued until the shutdown
        // releases it.
        if (!error) StartIpcSend();
      });
}

void SupervisorChannel::ReleaseUnsentIpcData() {
  for (const IpcHandOver& unsent : ipcSendQueue) {
    core.freePluginData(unsent.data, unsent.provider);
  }
  ipcSendQueue.clear();
  MutexLock lock(ipcHandOverMutex);
  for (const IpcHandOver& unsent : ipcHandOvers) {
    core.freePluginData(unsent.data, unsent.provider);
  }
  ipcHandOvers.clear();
}

SupervisorChannel::Figures SupervisorChannel::Counts() const {
  return {ipcBytesSent.load(), ipcBytesReceived.load()};
}

const IpcReceiveBuffer& SupervisorChannel::ReceiveBuffer() const {
  io.AssertOnIoDriver();
  return ipcReceiveBuffer;
}

int SupervisorChannel::Descriptor() {
  io.AssertOnIoDriver();
  return ipcSocket.is_open() ? ipcSocket.native_handle() : -1;
}

}  // namespace dvr

// The core's side of the channel: a packet for a plugin goes to the plugin
// of its target index through IOCTL.
void dvrcore::DeliverIpcPacket(const uint8_t* packet, uint32_t length) {
  AssertOnIoDriver();
  dvr::IpcHeader header;
  std::memcpy(&header, packet, sizeof header);
  const uint32_t index = dvr::IpcTargetIndex(header.target);
  for (const PLUGININFO& plugin : Host().Plugins()) {
    if (LogIndexOf(plugin.systemID()) != index) continue;
    // The packet is lent in place; the buffer moves on once IOCTL returns.
    _IoctlParmsIn in = dvr::MakeIoctlRecord(
        IOCTL_IPC_PACKET, const_cast<uint8_t*>(packet), length);
    _IoctlParmsOut out = dvr::MakeIoctlOutRecord(IOCTL_IPC_PACKET);
    dvr::CallPlugin(plugin.Filename, plugin.ioctlEntry, "ipc ioctl", &in, out,
                    nullptr, {plugin.systemID(), "IOCTL"});
    return;
  }
}

void dvrcore::StartIpcReceive() { io->Supervisor().StartIpcReceive(); }

void dvrcore::StartIpcSend() { io->Supervisor().StartIpcSend(); }

int32_t dvrcore::SendToSupervisor(void* data, uint32_t length,
                                  uint32_t provider) {
  return io->Supervisor().SendToSupervisor(data, length, provider);
}
