// The ipc pipe to the supervisor: its packets in, plugins' data out. Every
// handler here runs on the I/O thread.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>

#include "core/dvrcore.h"
#include "ipc/ipc_framing.h"
#include "ipc/ipc_packets.h"
#include "log/core_log.h"
#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_records.h"

namespace {

// Hands each framed packet to the core.
class PacketDispatch final : public dvr::IpcPacketSink {
 public:
  explicit PacketDispatch(dvrcore& owner) : core(owner) {}
  void OnPacket(const uint8_t* packet, uint32_t length) override {
    core.HandleIpcPacket(packet, length);
  }
  void OnBadLength() override {
    dvr::CoreLog(dvr::kLevelWarning, "bad ipc packet length");
  }

 private:
  dvrcore& core;
};

}  // namespace

void dvrcore::StartIpcReceive() {
  AssertOnIoDriver();
  const uint32_t held = ipcReceiveBuffer.count;
  ipcSocket.async_receive(
      boost::asio::buffer(ipcReceiveBuffer.bytes + held,
                          sizeof ipcReceiveBuffer.bytes - held),
      ipcReceiveFlags,
      [this](const boost::system::error_code& error, std::size_t bytes) {
        OnIpcReceive(error, bytes);
      });
}

void dvrcore::OnIpcReceive(const boost::system::error_code& error,
                           std::size_t bytes) {
  AssertOnIoDriver();
  if (error || bytes == 0) {
    LoseIpcPipe();
    return;
  }
  // The socket cuts a record longer than the free space; its tail is gone.
  if ((ipcReceiveFlags & MSG_TRUNC) != 0) {
    dvr::CoreLog(dvr::kLevelWarning, "supervisor record cut to %u bytes",
                 static_cast<unsigned>(bytes));
  }
  ipcReceiveBuffer.count += static_cast<uint32_t>(bytes);
  ipcBytesReceived.fetch_add(bytes, std::memory_order_relaxed);
  PacketDispatch dispatch(*this);
  ipcReceiveBuffer.count =
      dvr::FrameIpcPackets(ipcReceiveBuffer.bytes, ipcReceiveBuffer.count,
                           sizeof ipcReceiveBuffer.bytes, dispatch);
  StartIpcReceive();
}

void dvrcore::HandleIpcPacket(const uint8_t* packet, uint32_t length) {
  AssertOnIoDriver();
  dvr::IpcHeader header;
  std::memcpy(&header, packet, sizeof header);
  if (header.type == dvr::IPC_IDENTITY && length > sizeof header) {
    const std::vector<std::string> fields =
        dvr::SplitFields(packet + sizeof header,
                         length - static_cast<uint32_t>(sizeof header), 0);
    NoteSupervisorIdentity(fields);
    return;
  }
  if (header.type == dvr::IPC_STOP) {
    RequestStop();
    return;
  }
  const uint32_t index = dvr::IpcTargetIndex(header.target);
  for (const PLUGININFO& plugin : Host().Plugins()) {
    if (LogIndexOf(plugin.systemID()) != index) continue;
    // The packet is lent in place; the buffer moves on once IOCTL returns.
    _IoctlParmsIn in = dvr::MakeIoctlRecord(
        IOCTL_IPC_PACKET, const_cast<uint8_t*>(packet), length);
    _IoctlParmsOut out = dvr::MakeIoctlOutRecord(IOCTL_IPC_PACKET);
    const dvr::PluginCallMark mark(plugin.Filename, plugin.systemID(), "IOCTL");
    dvr::CallPlugin(plugin.Filename, plugin.ioctlEntry, "ipc ioctl", &in, out);
    return;
  }
}

void dvrcore::LoseIpcPipe() {
  AssertOnIoDriver();
  dvr::CoreLog(dvr::kLevelCritical, "vigild ipc pipe disconnected");
  dvr::CoreLog(
      dvr::kLevelCritical,
      "sleeping for one minute to allow active watchdogs to expire...");
  RequestDelayedStop();
  StopIpcHandOvers();
  boost::system::error_code ignored;
  ipcSocket.close(ignored);
}

int32_t dvrcore::SendToSupervisor(void* data, uint32_t length,
                                  uint32_t provider) {
  // A length without a buffer could never be written, and a failed write
  // would hold back every hand-over behind it: refuse it before it queues.
  if (data == nullptr && length != 0) return EVR_REFUSED;
  {
    dvr::MutexLock lock(ipcHandOverMutex);
    if (ipcAccepting) {
      ipcHandOvers.push_back(IpcHandOver{data, length, provider});
      boost::asio::post(ioService, [this] { QueueIpcHandOvers(); });
      return EVR_ACCEPTED;
    }
  }
  FreePluginData(data, provider);
  return EVR_REFUSED;
}

// Moves the hand-overs into the send queue in the order they came, and
// starts writing if the queue was idle.
void dvrcore::QueueIpcHandOvers() {
  AssertOnIoDriver();
  const bool idle = ipcSendQueue.empty();
  {
    dvr::MutexLock lock(ipcHandOverMutex);
    while (!ipcHandOvers.empty()) {
      ipcSendQueue.push_back(ipcHandOvers.front());
      ipcHandOvers.pop_front();
    }
  }
  if (idle && !ipcSendQueue.empty()) StartIpcSend();
}

void dvrcore::StartIpcSend() {
  AssertOnIoDriver();
  // An empty record would read as a hang-up on the other end: skip it.
  while (!ipcSendQueue.empty() && ipcSendQueue.front().length == 0) {
    FreePluginData(ipcSendQueue.front().data, ipcSendQueue.front().provider);
    ipcSendQueue.pop_front();
  }
  if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
  SendIpcChunk(0);
}

// Writes the front entry from `offset` on, at most 64 KiB per send. The
// socket sends with MSG_NOSIGNAL: a vanished supervisor is an error here,
// never a SIGPIPE.
void dvrcore::SendIpcChunk(std::size_t offset) {
  AssertOnIoDriver();
  const IpcHandOver& front = ipcSendQueue.front();
  const std::size_t chunk =
      std::min<std::size_t>(front.length - offset, dvr::kIpcBufferSize);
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
        FreePluginData(ipcSendQueue.front().data,
                       ipcSendQueue.front().provider);
        ipcSendQueue.pop_front();
        // After a failed write the rest stays queued until the shutdown
        // releases it.
        if (!error) StartIpcSend();
      });
}
